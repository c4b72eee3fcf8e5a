#include <gio/gio.h>
#include <gtk/gtk.h>

#include <fmt/format.h>

#include <memory>
#include <string>

#include "platform/system_theme.h"

namespace moxu::platform {
namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kPortalSettings = "org.freedesktop.portal.Settings";
// An activatable portal may need a moment to start; a missing one answers at once.
constexpr int kPortalTimeoutMs = 3000;

struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
struct GVariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, GVariantUnref>;
struct GObjectUnref {
    void operator()(gpointer o) const { g_object_unref(o); }
};
template <typename T>
using ObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Both sources say dark the same way: the portal's 1 and GSettings' 'prefer-dark'.
std::uint32_t apps_use_light_theme(bool prefers_dark) { return prefers_dark ? 0u : 1u; }

// The portal answers ReadOne with (v) holding a u; portals older than version 2 only have Read,
// whose answer wraps the value once more.
Result<std::uint32_t> read_portal_color_scheme() {
    GError* raw = nullptr;
    ObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    ErrorPtr error(raw);
    if (!bus) return fail(Error(error ? error->message : "no session bus").context("No session bus"));
    // A lost session bus must not end the program; GIO's default for the shared connection does.
    g_dbus_connection_set_exit_on_close(bus.get(), FALSE);

    for (const char* method : {"ReadOne", "Read"}) {
        raw = nullptr;
        VariantPtr reply(g_dbus_connection_call_sync(bus.get(), kPortalName, kPortalPath, kPortalSettings, method,
                                                     g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"),
                                                     G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kPortalTimeoutMs,
                                                     nullptr, &raw));
        error.reset(raw);
        if (!reply) {
            if (error && g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD)) continue;
            return fail(Error(error ? error->message : "no reply").context("Failed to read the portal's color-scheme"));
        }
        VariantPtr value;
        {
            GVariant* v = nullptr;
            g_variant_get(reply.get(), "(v)", &v);
            value.reset(v);
        }
        while (value && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_VARIANT)) {
            value.reset(g_variant_get_variant(value.get()));
        }
        if (!value || !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_UINT32)) {
            return fail("The portal's color-scheme is not a number");
        }
        // 0 = no preference, 1 = prefer dark, 2 = prefer light.
        return apps_use_light_theme(g_variant_get_uint32(value.get()) == 1);
    }
    return fail(Error(error ? error->message : "no reply").context("Failed to read the portal's color-scheme"));
}

Result<std::uint32_t> read_gsettings_color_scheme() {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (source == nullptr) return fail("No GSettings schemas installed");
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
    if (schema == nullptr) return fail("GSettings schema org.gnome.desktop.interface is not installed");
    const bool has_key = g_settings_schema_has_key(schema, "color-scheme");
    if (!has_key) {
        g_settings_schema_unref(schema);
        return fail("GSettings schema org.gnome.desktop.interface has no color-scheme");
    }
    ObjectPtr<GSettings> settings(g_settings_new_full(schema, nullptr, nullptr));
    g_settings_schema_unref(schema);
    gchar* value = g_settings_get_string(settings.get(), "color-scheme");
    const bool dark = value != nullptr && std::string(value) == "prefer-dark";
    g_free(value);
    return apps_use_light_theme(dark);
}

Status set_prefer_dark_now(bool dark) {
    if (gdk_display_get_default() == nullptr) return fail("GTK is not initialised");
    GtkSettings* settings = gtk_settings_get_default();
    if (settings == nullptr) return fail("GTK has no settings for the default screen");
    g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
    return ok();
}

gboolean set_prefer_dark_on_main(gpointer data) {
    (void)set_prefer_dark_now(GPOINTER_TO_INT(data) != 0);
    return G_SOURCE_REMOVE;
}

class DesktopSystemTheme final : public SystemTheme {
public:
    Result<std::uint32_t> read_apps_use_light_theme() override {
        auto portal = read_portal_color_scheme();
        if (portal) return portal;
        auto gsettings = read_gsettings_color_scheme();
        if (gsettings) return gsettings;
        return fail(Error(fmt::format("portal: {}; GSettings: {}", portal.error().chain().back(),
                                      gsettings.error().message()))
                        .context("No desktop colour-scheme setting could be read"));
    }

    Status set_app_dark_mode(bool dark) override {
        // GTK belongs to the thread running the default main context. When this thread may run
        // it (it owns it or nobody does) the change is made here; otherwise the main loop makes
        // it on its next turn.
        GMainContext* main_context = g_main_context_default();
        if (g_main_context_acquire(main_context)) {
            Status status = set_prefer_dark_now(dark);
            g_main_context_release(main_context);
            return status;
        }
        g_main_context_invoke(main_context, set_prefer_dark_on_main, GINT_TO_POINTER(dark ? 1 : 0));
        return ok();
    }
};

}  // namespace

std::shared_ptr<SystemTheme> desktop_system_theme() {
    static const auto instance = std::make_shared<DesktopSystemTheme>();
    return instance;
}

}  // namespace moxu::platform
