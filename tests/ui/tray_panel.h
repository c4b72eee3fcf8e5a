#pragma once

// The desktop's side of the tray for tests: a StatusNotifierWatcher that records registrations,
// and a panel that reads the item's properties, clicks it and reads and clicks its exported
// menu. The tray lives on the test's main thread (the default main context), so the panel's
// blocking calls run on a helper thread while the main thread keeps the context running.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/bus_service.h"

namespace moxu::test {

constexpr const char* kWatcherXml = R"xml(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  </interface>
</node>)xml";

class TestWatcher : public BusService {
public:
    explicit TestWatcher(const std::string& address)
        : BusService(address, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", kWatcherXml) {
        start();
    }
    ~TestWatcher() override { stop(); }
    std::vector<std::string> registrations() {
        std::lock_guard lock(mutex_);
        return registrations_;
    }

private:
    void on_method(const std::string& method, GVariant* params, GDBusMethodInvocation* invocation) override {
        if (method == "RegisterStatusNotifierItem") {
            const gchar* service = nullptr;
            g_variant_get(params, "(&s)", &service);
            std::lock_guard lock(mutex_);
            registrations_.emplace_back(service);
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    std::vector<std::string> registrations_;
};

// Runs the main context until `done` holds or the time is up; true when it held.
inline bool run_context_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Wakes the context now and then, also when nothing of the tray runs on it.
    const guint tick = g_timeout_add(10, [](gpointer) { return gboolean(G_SOURCE_CONTINUE); }, nullptr);
    bool held = true;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            held = false;
            break;
        }
        g_main_context_iteration(nullptr, TRUE);
    }
    g_source_remove(tick);
    return held;
}

// Keeps the main context running for a while (the tray handles what arrives meanwhile).
inline void run_context_for(std::chrono::milliseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    run_context_until([&] { return std::chrono::steady_clock::now() >= until; }, span + std::chrono::milliseconds(1000));
}

struct MenuNode {
    int32_t id = 0;
    std::string label;
    std::string type;
    std::string children_display;
    bool enabled = true;
    std::vector<uint8_t> icon_data;
    std::vector<MenuNode> children;

    const MenuNode* find(const std::string& wanted) const {
        if (label == wanted) return this;
        for (const MenuNode& c : children) {
            if (const MenuNode* f = c.find(wanted)) return f;
        }
        return nullptr;
    }
};

inline MenuNode parse_layout(GVariant* layout) {
    MenuNode node;
    GVariant* props = nullptr;
    GVariantIter* children = nullptr;
    g_variant_get(layout, "(i@a{sv}av)", &node.id, &props, &children);
    GVariantIter it;
    g_variant_iter_init(&it, props);
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
        const std::string k(key);
        if (k == "label") node.label = g_variant_get_string(value, nullptr);
        else if (k == "type") node.type = g_variant_get_string(value, nullptr);
        else if (k == "children-display") node.children_display = g_variant_get_string(value, nullptr);
        else if (k == "enabled") node.enabled = g_variant_get_boolean(value);
        else if (k == "icon-data") {
            gsize n = 0;
            const auto* bytes = static_cast<const uint8_t*>(g_variant_get_fixed_array(value, &n, 1));
            node.icon_data.assign(bytes, bytes + n);
        }
        g_variant_unref(value);
    }
    g_variant_unref(props);
    GVariant* child = nullptr;
    while (g_variant_iter_next(children, "v", &child)) {
        node.children.push_back(parse_layout(child));
        g_variant_unref(child);
    }
    g_variant_iter_free(children);
    return node;
}

class Panel {
public:
    explicit Panel(const std::string& address) {
        connection_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
    }
    ~Panel() {
        if (connection_ != nullptr) {
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
    }
    Panel(const Panel&) = delete;
    Panel& operator=(const Panel&) = delete;

    // A blocking call made on a helper thread while this thread runs the tray's context. The
    // reply (or null, with the error text in `error`).
    GVariant* call(const std::string& name, const std::string& path, const std::string& iface,
                   const std::string& method, GVariant* params, std::string* error = nullptr) {
        std::atomic<bool> done{false};
        GVariant* reply = nullptr;
        std::string failure;
        if (params != nullptr) g_variant_ref_sink(params);
        std::thread worker([&] {
            GError* e = nullptr;
            reply = g_dbus_connection_call_sync(connection_, name.c_str(), path.c_str(), iface.c_str(),
                                                method.c_str(), params, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                                nullptr, &e);
            if (e != nullptr) {
                failure = e->message;
                g_error_free(e);
            }
            done = true;
            g_main_context_wakeup(nullptr);
        });
        run_context_until([&] { return done.load(); }, std::chrono::milliseconds(15000));
        worker.join();
        if (params != nullptr) g_variant_unref(params);
        if (error != nullptr) *error = failure;
        return reply;
    }

    GVariant* property(const std::string& item, const std::string& name) {
        GVariant* reply = call(item, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()));
        if (reply == nullptr) return nullptr;
        GVariant* boxed = nullptr;
        g_variant_get(reply, "(v)", &boxed);
        g_variant_unref(reply);
        return boxed;
    }

    bool activate(const std::string& item) {
        GVariant* r = call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                           g_variant_new("(ii)", 10, 10));
        if (r != nullptr) g_variant_unref(r);
        return r != nullptr;
    }

    MenuNode layout(const std::string& item) {
        std::string error;
        GVariant* reply = call(item, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                               g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), &error);
        if (reply == nullptr) {
            ADD_FAILURE() << "GetLayout: " << error;
            return {};
        }
        guint revision = 0;
        GVariant* root = nullptr;
        g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
        MenuNode node = parse_layout(root);
        g_variant_unref(root);
        g_variant_unref(reply);
        return node;
    }

    // Empty on success, else the menu's error text.
    std::string click(const std::string& item, int32_t id) {
        std::string error;
        GVariant* r = call(item, "/MenuBar", "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), &error);
        if (r != nullptr) g_variant_unref(r);
        return error;
    }

private:
    GDBusConnection* connection_ = nullptr;
};

}  // namespace moxu::test
