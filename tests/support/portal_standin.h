#pragma once

// A desktop portal played on a test bus: org.freedesktop.portal.Screenshot and, when asked for,
// org.freedesktop.portal.GlobalShortcuts, answering through Request objects and their Response
// signal as xdg-desktop-portal does. The real portal's GNOME backend needs a whole GNOME Shell.
// Header-only, so only tests that use it link GIO.

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/bus_service.h"

namespace moxu::test {

class PortalStandIn {
public:
    struct Options {
        // The file the Screenshot answers point to (a PNG); empty: no Screenshot interface.
        std::string screenshot_file;
        // The silent screenshot is refused (response 2), as GNOME does for an unfocused program.
        bool refuse_silent = false;
        // The interactive one is cancelled (response 1).
        bool cancel_interactive = false;
        bool global_shortcuts = false;
    };

    struct Call {
        std::string method;
        bool interactive = false;                    // Screenshot
        std::map<std::string, std::string> triggers;  // BindShortcuts: id -> preferred trigger
        std::map<std::string, std::string> descriptions;
        std::string session;
    };

    PortalStandIn(std::string address, Options options) : address_(std::move(address)), options_(std::move(options)) {
        thread_ = std::thread([this] { run(); });
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return state_ != State::starting; });
    }
    ~PortalStandIn() {
        if (context_) quit_loop(context_, loop_);
        if (thread_.joinable()) thread_.join();
    }
    PortalStandIn(const PortalStandIn&) = delete;
    PortalStandIn& operator=(const PortalStandIn&) = delete;

    bool running() const {
        std::lock_guard lock(mutex_);
        return state_ == State::running;
    }

    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    bool wait_for_call(const std::string& method, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] {
            for (const Call& c : calls_)
                if (c.method == method) return true;
            return false;
        });
    }

    // Presses (and releases) a bound shortcut as the desktop would: Activated, then Deactivated,
    // for the session of the last binding.
    bool activate(const std::string& shortcut) {
        std::string session;
        GDBusConnection* conn = nullptr;
        {
            std::lock_guard lock(mutex_);
            session = bound_session_;
            conn = connection_;
        }
        if (session.empty() || !conn) return false;
        for (const char* member : {"Activated", "Deactivated"}) {
            GVariantBuilder options;
            g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
            g_dbus_connection_emit_signal(conn, nullptr, "/org/freedesktop/portal/desktop",
                                          "org.freedesktop.portal.GlobalShortcuts", member,
                                          g_variant_new("(osta{sv})", session.c_str(), shortcut.c_str(), guint64(0),
                                                        &options),
                                          nullptr);
        }
        g_dbus_connection_flush_sync(conn, nullptr, nullptr);
        return true;
    }

private:
    enum class State { starting, running, failed };

    std::string introspection() const {
        std::string xml = "<node>";
        if (!options_.screenshot_file.empty())
            xml += R"X(<interface name="org.freedesktop.portal.Screenshot">
                <method name="Screenshot"><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
                  <arg type="o" direction="out"/></method>
                <property name="version" type="u" access="read"/></interface>)X";
        if (options_.global_shortcuts)
            xml += R"X(<interface name="org.freedesktop.portal.GlobalShortcuts">
                <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
                <method name="BindShortcuts"><arg type="o" direction="in"/><arg type="a(sa{sv})" direction="in"/>
                  <arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
                <property name="version" type="u" access="read"/>
                <signal name="Activated"><arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/></signal>
                <signal name="Deactivated"><arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/></signal>
                </interface>)X";
        xml += R"X(<interface name="org.freedesktop.portal.Session"><method name="Close"/></interface>)X";
        return xml + "</node>";
    }

    static std::string lookup(GVariant* dict, const char* key) {
        const gchar* value = nullptr;
        if (dict && g_variant_lookup(dict, key, "&s", &value)) return value;
        return {};
    }

    std::string request_path(const gchar* sender, const std::string& token) {
        std::string s = sender ? sender : "";
        if (!s.empty() && s[0] == ':') s.erase(0, 1);
        for (char& c : s)
            if (c == '.') c = '_';
        return "/org/freedesktop/portal/desktop/request/" + s + "/" + token;
    }

    // Replies with the handle, then sends the Response from the idle of the service's loop, as
    // the real portal answers after its dialog.
    void respond(GDBusMethodInvocation* invocation, const std::string& path, guint32 code, GVariant* results) {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));
        struct Pending {
            GDBusConnection* conn;
            std::string path;
            guint32 code;
            GVariant* results;
        };
        auto* p = new Pending{connection_, path, code, g_variant_ref_sink(results)};
        GSource* idle = g_timeout_source_new(20);
        g_source_set_callback(
            idle,
            [](gpointer data) -> gboolean {
                auto* p = static_cast<Pending*>(data);
                g_dbus_connection_emit_signal(p->conn, nullptr, p->path.c_str(), "org.freedesktop.portal.Request",
                                              "Response", g_variant_new("(u@a{sv})", p->code, p->results), nullptr);
                g_variant_unref(p->results);
                delete p;
                return G_SOURCE_REMOVE;
            },
            p, nullptr);
        g_source_attach(idle, context_);
        g_source_unref(idle);
    }

    static GVariant* empty_results() {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
        return g_variant_builder_end(&b);
    }

    void on_method(const gchar* sender, const gchar* object_path, const gchar* method, GVariant* params,
                   GDBusMethodInvocation* invocation) {
        const std::string name = method;
        Call call;
        call.method = name;
        if (name == "Screenshot") {
            const gchar* parent = nullptr;
            GVariant* options = nullptr;
            g_variant_get(params, "(&s@a{sv})", &parent, &options);
            gboolean interactive = FALSE;
            g_variant_lookup(options, "interactive", "b", &interactive);
            call.interactive = interactive;
            const std::string path = request_path(sender, lookup(options, "handle_token"));
            g_variant_unref(options);
            record(call);
            if (!interactive && options_.refuse_silent) return respond(invocation, path, 2, empty_results());
            if (interactive && options_.cancel_interactive) return respond(invocation, path, 1, empty_results());
            gchar* uri = g_filename_to_uri(options_.screenshot_file.c_str(), nullptr, nullptr);
            GVariantBuilder b;
            g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&b, "{sv}", "uri", g_variant_new_string(uri));
            g_free(uri);
            return respond(invocation, path, 0, g_variant_builder_end(&b));
        }
        if (name == "CreateSession") {
            GVariant* options = nullptr;
            g_variant_get(params, "(@a{sv})", &options);
            const std::string path = request_path(sender, lookup(options, "handle_token"));
            std::string session = "/org/freedesktop/portal/desktop/session/";
            std::string s = sender ? sender + 1 : "";
            for (char& c : s)
                if (c == '.') c = '_';
            session += s + "/" + lookup(options, "session_handle_token");
            g_variant_unref(options);
            call.session = session;
            record(call);
            GVariantBuilder b;
            g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&b, "{sv}", "session_handle", g_variant_new_string(session.c_str()));
            return respond(invocation, path, 0, g_variant_builder_end(&b));
        }
        if (name == "BindShortcuts") {
            const gchar* session = nullptr;
            GVariant* shortcuts = nullptr;
            const gchar* parent = nullptr;
            GVariant* options = nullptr;
            g_variant_get(params, "(&o@a(sa{sv})&s@a{sv})", &session, &shortcuts, &parent, &options);
            call.session = session;
            GVariantBuilder given;
            g_variant_builder_init(&given, G_VARIANT_TYPE("a(sa{sv})"));
            GVariantIter iter;
            g_variant_iter_init(&iter, shortcuts);
            const gchar* id = nullptr;
            GVariant* props = nullptr;
            while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &props)) {
                call.triggers[id] = lookup(props, "preferred_trigger");
                call.descriptions[id] = lookup(props, "description");
                GVariantBuilder out;
                g_variant_builder_init(&out, G_VARIANT_TYPE_VARDICT);
                g_variant_builder_add(&out, "{sv}", "description",
                                      g_variant_new_string(call.descriptions[id].c_str()));
                g_variant_builder_add(&out, "{sv}", "trigger_description",
                                      g_variant_new_string(call.triggers[id].c_str()));
                g_variant_builder_add(&given, "(s@a{sv})", id, g_variant_builder_end(&out));
                g_variant_unref(props);
            }
            const std::string path = request_path(sender, lookup(options, "handle_token"));
            g_variant_unref(shortcuts);
            g_variant_unref(options);
            {
                std::lock_guard lock(mutex_);
                bound_session_ = call.session;
            }
            record(call);
            GVariantBuilder b;
            g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&b, "{sv}", "shortcuts", g_variant_builder_end(&given));
            return respond(invocation, path, 0, g_variant_builder_end(&b));
        }
        if (name == "Close") {
            call.session = object_path;
            record(call);
            g_dbus_method_invocation_return_value(invocation, nullptr);
            return;
        }
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }

    void record(Call call) {
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(std::move(call));
        }
        cv_.notify_all();
    }

    static void dispatch(GDBusConnection*, const gchar* sender, const gchar* path, const gchar*, const gchar* method,
                         GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
        static_cast<PortalStandIn*>(self)->on_method(sender, path, method, params, invocation);
    }

    static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                  GError**, gpointer) {
        return g_variant_new_uint32(1);
    }

    // Every session object answers Close: a subtree of the session paths.
    static gchar** enumerate(GDBusConnection*, const gchar*, const gchar*, gpointer) {
        return g_new0(gchar*, 1);
    }
    static GDBusInterfaceInfo** introspect(GDBusConnection*, const gchar*, const gchar*, const gchar*, gpointer self) {
        auto* me = static_cast<PortalStandIn*>(self);
        GDBusInterfaceInfo** out = g_new0(GDBusInterfaceInfo*, 2);
        out[0] = g_dbus_interface_info_ref(g_dbus_node_info_lookup_interface(me->info_, "org.freedesktop.portal.Session"));
        return out;
    }
    static const GDBusInterfaceVTable* subtree_dispatch(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                                        const gchar*, gpointer* out_data, gpointer self) {
        static const GDBusInterfaceVTable vtable = {&PortalStandIn::dispatch, nullptr, nullptr, {}};
        *out_data = self;
        return &vtable;
    }

    void run() {
        context_ = g_main_context_new();
        g_main_context_push_thread_default(context_);
        loop_ = g_main_loop_new(context_, FALSE);
        info_ = g_dbus_node_info_new_for_xml(introspection().c_str(), nullptr);
        GDBusConnection* conn = connect_to_bus(address_);
        std::vector<guint> registrations;
        guint subtree = 0;
        bool owned = false;
        if (conn && info_) {
            static const GDBusInterfaceVTable vtable = {&PortalStandIn::dispatch, &PortalStandIn::get_property,
                                                        nullptr, {}};
            for (GDBusInterfaceInfo** i = info_->interfaces; *i; ++i) {
                if (std::string((*i)->name) == "org.freedesktop.portal.Session") continue;
                registrations.push_back(g_dbus_connection_register_object(conn, "/org/freedesktop/portal/desktop", *i,
                                                                          &vtable, this, nullptr, nullptr));
            }
            static const GDBusSubtreeVTable subtree_vtable = {&PortalStandIn::enumerate, &PortalStandIn::introspect,
                                                              &PortalStandIn::subtree_dispatch, {}};
            subtree = g_dbus_connection_register_subtree(conn, "/org/freedesktop/portal/desktop/session",
                                                         &subtree_vtable, G_DBUS_SUBTREE_FLAGS_DISPATCH_TO_UNENUMERATED_NODES,
                                                         this, nullptr, nullptr);
            owned = own_name(conn, "org.freedesktop.portal.Desktop");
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
        for (guint r : registrations) g_dbus_connection_unregister_object(conn, r);
        if (subtree) g_dbus_connection_unregister_subtree(conn, subtree);
        while (g_main_context_iteration(context_, FALSE)) {
        }
        if (conn) {
            g_dbus_connection_close_sync(conn, nullptr, nullptr);
            g_object_unref(conn);
        }
        if (info_) g_dbus_node_info_unref(info_);
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }

    std::string address_;
    Options options_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    State state_ = State::starting;
    std::vector<Call> calls_;
    std::string bound_session_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    GDBusNodeInfo* info_ = nullptr;
};

}  // namespace moxu::test
