#pragma once

// A D-Bus service that a test plays itself (a notification server, a desktop portal): its own
// thread, main context and connection to a test bus; it owns a well-known name and answers the
// methods of one object. Header-only, so only tests that use it link GIO.

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace moxu::test {

// A connection of its own to the bus at `address`; nullptr when there is none to be had.
inline GDBusConnection* connect_to_bus(const std::string& address) {
    return g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
}

// Asks for `name` without queueing; true when `conn` is now its primary owner.
inline bool own_name(GDBusConnection* conn, const std::string& name) {
    GVariant* reply = g_dbus_connection_call_sync(
        conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr, nullptr);
    if (reply == nullptr) return false;
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    return result == 1;  // primary owner
}

// Ends `loop`, which runs on `context`'s thread, from any thread.
inline void quit_loop(GMainContext* context, GMainLoop* loop) {
    g_main_context_invoke(
        context,
        [](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
        },
        loop);
}

class BusService {
public:
    BusService(const BusService&) = delete;
    BusService& operator=(const BusService&) = delete;
    virtual ~BusService() { stop(); }

    // True once the name is owned and calls are answered.
    bool running() const {
        std::lock_guard lock(mutex_);
        return state_ == State::running;
    }

protected:
    BusService(std::string address, std::string bus_name, std::string object_path, std::string introspection_xml)
        : address_(std::move(address)), bus_name_(std::move(bus_name)), object_path_(std::move(object_path)),
          xml_(std::move(introspection_xml)) {}

    // Derived classes call start() at the end of their constructor and stop() in their
    // destructor, so no call reaches a half-built or half-destroyed object.
    void start() {
        thread_ = std::thread([this] { run(); });
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return state_ != State::starting; });
    }
    void stop() {
        if (!thread_.joinable()) return;
        if (context_ != nullptr) quit_loop(context_, loop_);
        thread_.join();
    }

    // Answers one method call (on the service's thread).
    virtual void on_method(const std::string& method, GVariant* params, GDBusMethodInvocation* invocation) = 0;

    // Broadcasts a signal of the object from the service's own connection (so it comes from the
    // name's owner); takes `params` (floating). From any thread, once running().
    bool emit_signal(const std::string& interface, const std::string& member, GVariant* params) {
        GDBusConnection* conn = nullptr;
        {
            std::lock_guard lock(mutex_);
            conn = state_ == State::running ? connection_ : nullptr;
        }
        if (conn == nullptr) {
            g_variant_unref(g_variant_ref_sink(params));
            return false;
        }
        return g_dbus_connection_emit_signal(conn, nullptr, object_path_.c_str(), interface.c_str(), member.c_str(),
                                             params, nullptr) != FALSE;
    }

    mutable std::mutex mutex_;

private:
    enum class State { starting, running, failed };

    void run() {
        context_ = g_main_context_new();
        g_main_context_push_thread_default(context_);
        loop_ = g_main_loop_new(context_, FALSE);
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml_.c_str(), nullptr);
        GDBusConnection* conn = connect_to_bus(address_);
        guint registration = 0;
        bool owned = false;
        if (conn != nullptr && info != nullptr) {
            static const GDBusInterfaceVTable vtable = {&BusService::dispatch, nullptr, nullptr, {}};
            registration = g_dbus_connection_register_object(conn, object_path_.c_str(), info->interfaces[0], &vtable,
                                                             this, nullptr, nullptr);
            owned = own_name(conn, bus_name_);
        }
        {
            std::lock_guard lock(mutex_);
            state_ = owned ? State::running : State::failed;
            connection_ = conn;
        }
        cv_.notify_all();
        if (owned) g_main_loop_run(loop_);
        {
            std::lock_guard lock(mutex_);
            state_ = State::failed;
            connection_ = nullptr;
        }
        if (registration != 0) g_dbus_connection_unregister_object(conn, registration);
        if (conn != nullptr) {
            g_dbus_connection_close_sync(conn, nullptr, nullptr);
            g_object_unref(conn);
        }
        if (info != nullptr) g_dbus_node_info_unref(info);
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }

    static void dispatch(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                         GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
        static_cast<BusService*>(self)->on_method(method, params, invocation);
    }

    std::string address_;
    std::string bus_name_;
    std::string object_path_;
    std::string xml_;
    std::thread thread_;
    std::condition_variable cv_;
    State state_ = State::starting;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;
};

}  // namespace moxu::test
