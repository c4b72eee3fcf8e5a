#include "ui/theme_css.h"

#include <string>

#include "core/log.h"
#include "moxu_embedded/ui_resources.h"
#include "ui/main_loop.h"

namespace moxu::ui {
namespace {

constexpr const char* kProviderKey = "theme_css_provider";

struct ScreenProvider {
    GdkScreen* screen;
    GtkCssProvider* provider;
};

void remove_screen_provider(gpointer data) {
    auto* held = static_cast<ScreenProvider*>(data);
    gtk_style_context_remove_provider_for_screen(held->screen, GTK_STYLE_PROVIDER(held->provider));
    g_object_unref(held->provider);
    g_object_unref(held->screen);
    delete held;
}

GtkCssProvider* parse(std::string_view css) {
    GtkCssProvider* provider = gtk_css_provider_new();
    GError* error = nullptr;
    if (!gtk_css_provider_load_from_data(provider, css.data(), static_cast<gssize>(css.size()), &error)) {
        LOG_WARN("Style sheet dropped: {}", error ? error->message : "parse error");
        if (error) g_error_free(error);
        g_object_unref(provider);
        return nullptr;
    }
    return provider;
}

void on_widget_destroy(GtkWidget* widget, gpointer) {
    g_object_set_data(G_OBJECT(widget), kProviderKey, nullptr);
}

}  // namespace

std::span<const uint8_t> resource(std::string_view name) {
    const auto* found = embedded::find_ui_resources(name);
    if (!found) return {};
    return {found->data, found->size};
}

std::string_view theme_sheet(bool dark) {
    auto bytes = resource(dark ? "css/theme_dark.css" : "css/theme_light.css");
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

void mark_own_palette(GtkWidget* window) {
    gtk_style_context_add_class(gtk_widget_get_style_context(window), kOwnPaletteClass);
}

void apply_theme_css(GtkWidget* widget, bool dark, std::string_view extra_rules) {
    GdkScreen* screen = gdk_screen_get_default();
    if (!screen || !widget) return;
    std::string css(theme_sheet(dark));
    css += extra_rules;
    GtkCssProvider* provider = parse(css);
    if (!provider) return;
    gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(provider), kThemePriority);
    const bool first = g_object_get_data(G_OBJECT(widget), kProviderKey) == nullptr;
    // Replacing the data takes the previous provider of this widget off the screen.
    g_object_set_data_full(G_OBJECT(widget), kProviderKey,
                           new ScreenProvider{GDK_SCREEN(g_object_ref(screen)), provider}, remove_screen_provider);
    if (first) g_signal_connect(widget, "destroy", G_CALLBACK(on_widget_destroy), nullptr);
}

void add_screen_css(GtkWidget* owner, std::string_view css, unsigned priority) {
    GdkScreen* screen = gdk_screen_get_default();
    if (!screen || !owner) return;
    GtkCssProvider* provider = parse(css);
    if (!provider) return;
    gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(provider), priority);
    g_object_set_data_full(G_OBJECT(owner), "screen_css_provider",
                           new ScreenProvider{GDK_SCREEN(g_object_ref(screen)), provider}, remove_screen_provider);
}

void add_widget_css(GtkWidget* widget, std::string_view css, unsigned priority) {
    GtkCssProvider* provider = parse(css);
    if (!provider) return;
    gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(provider), priority);
    g_object_unref(provider);
}

void follow_theme(GtkWidget* widget, ThemeManager& themes, std::function<void(bool dark)> apply) {
    struct Follower {
        GWeakRef widget;
        MpscReceiver<ResolvedTheme> themes;
        std::function<void(bool)> apply;
    };
    auto follower = std::make_shared<Follower>(Follower{{}, themes.subscribe(), std::move(apply)});
    g_weak_ref_init(&follower->widget, widget);
    // The subscription holds the current theme already; applying it now avoids a first frame in
    // the toolkit's default look.
    if (auto current = follower->themes.try_recv()) follower->apply(*current == ResolvedTheme::Dark);
    every(300, [follower]() {
        GObject* alive = static_cast<GObject*>(g_weak_ref_get(&follower->widget));
        if (!alive) {
            g_weak_ref_clear(&follower->widget);
            return false;
        }
        g_object_unref(alive);
        if (auto theme = follower->themes.try_recv()) {
            follower->apply(*theme == ResolvedTheme::Dark);
            return true;
        }
        if (follower->themes.is_closed()) {
            g_weak_ref_clear(&follower->widget);
            return false;
        }
        return true;
    });
}

}  // namespace moxu::ui
