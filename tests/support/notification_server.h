#pragma once

// A notification server that a test plays on a bus of its own, as a desktop's would be: it owns
// org.freedesktop.Notifications, records every Notify call and can play the user's answer (a
// chosen action or a closed notification) as the service's signals.

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/bus_service.h"

namespace moxu::test {

struct NotifyCall {
    guint32 id = 0;
    std::string app_name;
    guint32 replaces_id = 0;
    std::string icon;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;  // key, label, key, label, ...
    std::map<std::string, std::string> hints;  // name -> printed value
    gint32 expire_timeout = 0;
};

class NotificationServer : public BusService {
public:
    explicit NotificationServer(const std::string& address,
                                std::vector<std::string> capabilities = {"body", "body-markup", "actions"})
        : BusService(address, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", kIntrospection),
          capabilities_(std::move(capabilities)) {
        start();
    }
    ~NotificationServer() override { stop(); }

    std::vector<NotifyCall> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Waits (bounded) until `count` calls arrived.
    bool wait_for_calls(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return calls_cv_.wait_for(lock, limit, [&] { return calls_.size() >= count; });
    }

    // The user chose an action of notification `id`.
    bool invoke_action(guint32 id, const std::string& key) {
        return emit_signal("org.freedesktop.Notifications", "ActionInvoked", g_variant_new("(us)", id, key.c_str()));
    }
    // The notification went away (2 = dismissed by the user).
    bool close(guint32 id, guint32 reason = 2) {
        return emit_signal("org.freedesktop.Notifications", "NotificationClosed", g_variant_new("(uu)", id, reason));
    }

private:
    static constexpr const char* kIntrospection = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>)";

    void on_method(const std::string& method, GVariant* params, GDBusMethodInvocation* invocation) override {
        if (method == "GetCapabilities") {
            std::vector<const gchar*> caps;
            for (const auto& c : capabilities_) caps.push_back(c.c_str());
            caps.push_back(nullptr);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps.data()));
            return;
        }
        NotifyCall call;
        const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        GVariantIter* actions = nullptr;
        GVariantIter* hints = nullptr;
        g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app, &call.replaces_id, &icon, &summary, &body, &actions, &hints,
                      &call.expire_timeout);
        call.app_name = app;
        call.icon = icon;
        call.summary = summary;
        call.body = body;
        const gchar* action = nullptr;
        while (g_variant_iter_next(actions, "&s", &action)) call.actions.emplace_back(action);
        const gchar* name = nullptr;
        GVariant* value = nullptr;
        while (g_variant_iter_next(hints, "{&sv}", &name, &value)) {
            gchar* printed = g_variant_print(value, FALSE);
            call.hints[name] = printed;
            g_free(printed);
            g_variant_unref(value);
        }
        g_variant_iter_free(actions);
        g_variant_iter_free(hints);
        guint32 id = 0;
        {
            std::lock_guard lock(mutex_);
            id = static_cast<guint32>(calls_.size() + 1);
            call.id = id;
            calls_.push_back(std::move(call));
        }
        calls_cv_.notify_all();
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    }

    const std::vector<std::string> capabilities_;
    std::vector<NotifyCall> calls_;
    std::condition_variable calls_cv_;
};

}  // namespace moxu::test
