#include <gio/gio.h>

#include <memory>
#include <string>

#include "core/log.h"
#include "platform/notifications.h"

namespace moxu::platform {
namespace {

constexpr const char* kAppName = "Moxu Notes Tray";
// Long enough for an activatable service to start; a missing one answers at once.
constexpr int kCallTimeoutMs = 5000;

struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
struct GVariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
struct GObjectUnref {
    void operator()(gpointer o) const { g_object_unref(o); }
};

// Servers that speak body markup would read tags and entities, and some (dunst among them)
// apply markup to the summary too; escaping both shows the texts exactly as given.
std::string escape_markup(const std::string& text) {
    gchar* escaped = g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size()));
    std::string out(escaped);
    g_free(escaped);
    return out;
}

}  // namespace

Status send_desktop_notification(const DesktopNotification& notification) {
    GError* raw = nullptr;
    std::unique_ptr<GDBusConnection, GObjectUnref> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    std::unique_ptr<GError, GErrorFree> error(raw);
    if (!bus) return fail(error ? error->message : "no session bus");
    // A lost session bus must not end the program; GIO's default for the shared connection does.
    g_dbus_connection_set_exit_on_close(bus.get(), FALSE);

    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    if (notification.silent) g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));

    const std::string summary = escape_markup(notification.title);
    const std::string body = escape_markup(notification.body);
    GVariant* params = g_variant_new("(susssasa{sv}i)", kAppName, 0u, "", summary.c_str(), body.c_str(), &actions,
                                     &hints, static_cast<gint32>(notification.timeout.count()));
    raw = nullptr;
    std::unique_ptr<GVariant, GVariantUnref> reply(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
        "Notify", params, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &raw));
    error.reset(raw);
    if (!reply) return fail(error ? error->message : "no reply from the notification service");
    return ok();
}

}  // namespace moxu::platform

namespace moxu {

Status show_notification(std::string_view title, std::string_view body) {
    platform::DesktopNotification notification{std::string(title), std::string(body)};
    return platform::send_desktop_notification(notification).context("Failed to show notification");
}

Status show_logged_notification(std::string_view title, std::string_view body) {
    LOG_INFO("[{}] {}", title, body);
    return show_notification(title, body);
}

}  // namespace moxu
