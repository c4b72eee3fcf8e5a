#include "phone_link/ui/connection_window.h"

#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "core/log.h"
#include "core/runtime.h"
#include "phone_link/communication_controller.h"
#include "phone_link/qr_code_service.h"
#include "ui/main_loop.h"
#include "ui/theme_css.h"
#include "ui/widgets.h"

namespace moxu {
namespace {

std::mutex g_open_mutex;
bool g_open = false;
GtkWidget* g_window = nullptr;  // main thread only

// What the window's handlers share; freed with the window.
struct WindowState {
    ConnectionWindowServices services;
    bool connected = false;

    GtkWidget* window = nullptr;
    GtkWidget* image = nullptr;
    GtkWidget* ip_label = nullptr;
    GtkWidget* time_label = nullptr;
    GtkWidget* combo = nullptr;
    GtkWidget* copy_button = nullptr;

    std::string current_address;  // empty: no usable network
    std::vector<NetworkInterface> adapters;
    uint16_t port = connection_window::kDefaultPort;
    uint32_t remaining = connection_window::kCountdownSeconds;
    gulong combo_handler = 0;
    guint countdown_source = 0;
    guint copy_reset_source = 0;

    const LocalizationManager& tr() const { return *services.localization; }
};

std::optional<UserSettings> load_settings(const WindowState& s) {
    if (!s.services.settings) return std::nullopt;
    auto loaded = s.services.settings->load_user_settings();
    if (!loaded) return std::nullopt;
    return std::move(*loaded);
}

// A failure to keep the choice only costs the user picking it again next time.
void store_preferred_ip(const WindowState& s, const std::string& address) {
    auto settings = load_settings(s);
    if (!settings) return;
    settings->preferred_ip = address;
    if (auto saved = s.services.settings->save_user_settings(*settings); !saved)
        LOG_DEBUG("Network choice not saved: {}", saved.error().message());
}

void set_ip_line(WindowState& s) {
    const std::string shown = s.current_address.empty() ? std::string("—") : s.current_address;
    gtk_label_set_text(GTK_LABEL(s.ip_label), s.tr().t_arg("connection.ip_value", shown).c_str());
}

void show_no_network(WindowState& s) {
    gtk_image_set_from_icon_name(GTK_IMAGE(s.image), "network-offline", GTK_ICON_SIZE_DIALOG);
    gtk_widget_set_sensitive(s.copy_button, FALSE);
    set_ip_line(s);
}

// Shows a new code for the current address; false (and nothing changed) when none could be built.
bool show_new_code(WindowState& s) {
    if (s.current_address.empty()) {
        show_no_network(s);
        return false;
    }
    auto pixbuf = connection_window::build_qr_pixbuf(s.current_address, s.port, *s.services.pending, ui::screen_scale());
    if (!pixbuf) return false;
    ui::set_image_at_scale(GTK_IMAGE(s.image), *pixbuf, ui::screen_scale());
    g_object_unref(*pixbuf);
    gtk_widget_set_sensitive(s.copy_button, TRUE);
    set_ip_line(s);
    return true;
}

std::optional<size_t> selected_position(const WindowState& s) {
    const gchar* id = gtk_combo_box_get_active_id(GTK_COMBO_BOX(s.combo));
    if (!id) return std::nullopt;
    char* end = nullptr;
    const unsigned long long n = g_ascii_strtoull(id, &end, 10);
    if (end == id || *end != '\0' || n >= s.adapters.size()) return std::nullopt;
    return static_cast<size_t>(n);
}

void on_network_changed(GtkComboBox*, gpointer data) {
    auto& s = *static_cast<WindowState*>(data);
    const auto position = selected_position(s);
    if (!position) return;
    s.current_address = s.adapters[*position].ip;
    store_preferred_ip(s, s.current_address);
    if (show_new_code(s)) LOG_INFO("QR Code updated for IP: {}", s.current_address);
}

// Refills the list with the change handler held back, so that one refresh makes one code, for
// the address the drop-down ends up showing.
Result<size_t> refill(WindowState& s) {
    g_signal_handler_block(s.combo, s.combo_handler);
    auto filled = connection_window::fill_network_combo(GTK_COMBO_BOX_TEXT(s.combo), s.adapters, s.current_address,
                                                        s.services.list_interfaces);
    g_signal_handler_unblock(s.combo, s.combo_handler);
    return filled;
}

void on_refresh(GtkButton*, gpointer data) {
    auto& s = *static_cast<WindowState*>(data);
    if (auto filled = refill(s); !filled) {
        LOG_WARN("Refresh failed: {}", filled.error().message());
    } else {
        LOG_INFO("Refreshed {} interfaces", *filled);
    }
    if (const auto position = selected_position(s)) {
        s.current_address = s.adapters[*position].ip;
        store_preferred_ip(s, s.current_address);
    }
    show_new_code(s);
}

void on_copy(GtkButton* button, gpointer data) {
    auto& s = *static_cast<WindowState*>(data);
    const std::string text = s.tr().t_arg("connection.ip_value", s.current_address) + "\n" +
                             s.tr().t_arg("connection.port_value", std::to_string(s.port)) + "\n" +
                             s.tr().t("connection.session_simple");
    GtkClipboard* clipboard = gtk_widget_get_clipboard(GTK_WIDGET(button), GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
    gtk_button_set_label(button, s.tr().t("connection.copied_button").c_str());
    if (s.copy_reset_source) g_source_remove(s.copy_reset_source);
    WindowState* state = &s;
    s.copy_reset_source = ui::every(2000, [state] {
        state->copy_reset_source = 0;
        gtk_button_set_label(GTK_BUTTON(state->copy_button), state->tr().t("connection.copy_info_button").c_str());
        return false;
    });
}

asio::awaitable<void> disconnect_phone(std::shared_ptr<CommunicationController> controller) {
    if (auto ended = co_await controller->disconnect(); !ended)
        LOG_WARN("Failed to disconnect device: {}", ended.error().message());
}

void on_disconnect(GtkButton*, gpointer data) {
    auto& s = *static_cast<WindowState*>(data);
    if (s.services.controller && Runtime::exists()) spawn(disconnect_phone(s.services.controller));
    gtk_widget_destroy(s.window);
}

void on_cancel(GtkButton*, gpointer data) { gtk_widget_destroy(static_cast<WindowState*>(data)->window); }

bool countdown_tick(WindowState& s) {
    if (s.remaining > 0) --s.remaining;
    if (s.remaining > 0) {
        const std::string text = connection_window::format_time_remaining(s.tr(), s.remaining / 60, s.remaining % 60);
        gtk_label_set_text(GTK_LABEL(s.time_label), text.c_str());
        return true;
    }
    LOG_INFO("Connection window timeout reached");
    s.countdown_source = 0;
    gtk_widget_destroy(s.window);  // frees `s`
    return false;
}

// The window's timers go with it: none of them may run against a destroyed widget.
void on_destroy(GtkWidget*, gpointer data) {
    auto& s = *static_cast<WindowState*>(data);
    if (s.countdown_source) g_source_remove(std::exchange(s.countdown_source, 0));
    if (s.copy_reset_source) g_source_remove(std::exchange(s.copy_reset_source, 0));
    {
        std::lock_guard lock(g_open_mutex);
        g_open = false;
    }
    if (g_window == s.window) g_window = nullptr;
    LOG_INFO("Connection window closed");
}

GtkWidget* left_label(const std::string& text, const char* name) {
    GtkWidget* label = gtk_label_new(text.c_str());
    gtk_widget_set_halign(label, GTK_ALIGN_START);
    gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
    ui::set_widget_name(label, name);
    return label;
}

GtkWidget* bold_label(const std::string& text, const char* name) {
    GtkWidget* label = left_label({}, name);
    gtk_label_set_markup(GTK_LABEL(label), ("<b>" + ui::markup_escape(text) + "</b>").c_str());
    return label;
}

GtkWidget* named_button(const std::string& text, const char* name) {
    GtkWidget* button = gtk_button_new_with_label(text.c_str());
    ui::set_widget_name(button, name);
    return button;
}

// The address announced at opening: the user's earlier choice, else the likeliest adapter; empty
// when neither exists.
std::string opening_address(WindowState& s) {
    if (auto settings = load_settings(s); settings && settings->preferred_ip && !settings->preferred_ip->empty())
        return *settings->preferred_ip;
    auto listed = s.services.list_interfaces();
    if (listed && !listed->empty()) return listed->front().ip;
    LOG_WARN("No usable network address for the pairing code");
    return {};
}

}  // namespace

namespace connection_window {

std::string format_time_remaining(const LocalizationManager& localization, uint32_t minutes, uint32_t seconds) {
    return localization.t_arg("connection.time_remaining", fmt::format("{:02}:{:02}", minutes, seconds));
}

Result<size_t> fill_network_combo(GtkComboBoxText* combo, std::vector<NetworkInterface>& adapters,
                                  const std::string& current, const InterfaceLister& list_interfaces) {
    auto listed = list_interfaces();
    if (!listed) return fail(std::move(listed).error());
    adapters = std::move(*listed);
    gtk_combo_box_text_remove_all(combo);
    std::optional<size_t> match;
    for (size_t i = 0; i < adapters.size(); ++i) {
        const std::string text = fmt::format("{} ({})", adapters[i].ip, adapters[i].name);
        gtk_combo_box_text_append(combo, std::to_string(i).c_str(), text.c_str());
        if (adapters[i].ip == current) match = i;
    }
    if (!adapters.empty()) gtk_combo_box_set_active(GTK_COMBO_BOX(combo), static_cast<gint>(match.value_or(0)));
    return adapters.size();
}

Result<GdkPixbuf*> build_qr_pixbuf(const std::string& ip, uint16_t port, PendingSessionId& pending, int scale) {
    auto code = qr_code_service::generate_pairing_code(ip, port, pending);
    if (!code) return fail(std::move(code).error());
    GdkPixbuf* full = ui::pixbuf_from_image(qr_code_service::to_rgba(*code));
    // Nearest neighbour keeps the modules' edges sharp for the phone's camera; on a scaled
    // screen the code is made at the device's pixels, so nothing stretches it afterwards.
    const int side = kQrSide * std::max(1, scale);
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(full, side, side, GDK_INTERP_NEAREST);
    g_object_unref(full);
    if (!scaled) return fail(Error("Failed to scale QR code"));
    return scaled;
}

bool is_open() {
    std::lock_guard lock(g_open_mutex);
    return g_open;
}

GtkWidget* window() { return g_window; }

Status show_connection_window(ConnectionWindowServices services, ConnectionWindowArgs args) {
    if (!gdk_display_get_default()) {
        LOG_WARN("GTK not initialized - cannot open connection window");
        return fail("GTK not initialized");
    }
    {
        std::lock_guard lock(g_open_mutex);
        if (g_open) {
            LOG_WARN("Connection window already open");
            return ok();
        }
        g_open = true;
    }
    if (!services.pending) services.pending = std::make_shared<PendingSessionId>();

    auto* s = new WindowState{std::move(services), args.connected};
    const LocalizationManager& tr = s->tr();

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    s->window = window;
    g_window = window;
    ui::set_widget_name(window, "connection_window");
    gtk_window_set_title(GTK_WINDOW(window), tr.t("connection.connect_device").c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), 700, 380);
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    g_object_set_data_full(G_OBJECT(window), "connection_window_state", s,
                           [](gpointer p) { delete static_cast<WindowState*>(p); });

    if (s->services.themes) {
        ui::follow_theme(window, *s->services.themes, [window](bool dark) { ui::apply_theme_css(window, dark); });
    }

    GtkWidget* root = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_widget_set_margin_top(root, 12);
    gtk_widget_set_margin_bottom(root, 12);
    gtk_widget_set_margin_start(root, 15);
    gtk_widget_set_margin_end(root, 15);
    gtk_container_add(GTK_CONTAINER(window), root);

    gtk_box_pack_start(GTK_BOX(root), bold_label(tr.t("connection.scan_qr_instruction"), "connection_heading"), FALSE,
                       FALSE, 3);

    GtkWidget* columns = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 15);
    gtk_box_pack_start(GTK_BOX(root), columns, TRUE, TRUE, 0);

    GtkWidget* left = gtk_box_new(GTK_ORIENTATION_VERTICAL, 5);
    gtk_box_pack_start(GTK_BOX(columns), left, FALSE, FALSE, 0);
    GtkWidget* frame = gtk_frame_new(nullptr);
    gtk_frame_set_shadow_type(GTK_FRAME(frame), GTK_SHADOW_IN);
    s->image = gtk_image_new();
    ui::set_widget_name(s->image, "connection_qr_image");
    gtk_widget_set_size_request(s->image, kQrSide, kQrSide);
    gtk_container_add(GTK_CONTAINER(frame), s->image);
    gtk_box_pack_start(GTK_BOX(left), frame, FALSE, FALSE, 0);
    GtkWidget* caption = gtk_label_new(tr.t("connection.scan_with_moxu_notes").c_str());
    ui::set_widget_name(caption, "connection_qr_caption");
    gtk_label_set_line_wrap(GTK_LABEL(caption), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(caption), 25);
    gtk_label_set_justify(GTK_LABEL(caption), GTK_JUSTIFY_CENTER);
    gtk_box_pack_start(GTK_BOX(left), caption, FALSE, FALSE, 3);

    GtkWidget* right = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_widget_set_hexpand(right, TRUE);
    gtk_box_pack_start(GTK_BOX(columns), right, TRUE, TRUE, 0);

    // Address, port, the network choice and the code.
    if (auto settings = load_settings(*s)) s->port = settings->server_port;
    s->current_address = opening_address(*s);

    GtkWidget* lines = gtk_box_new(GTK_ORIENTATION_VERTICAL, 5);
    s->ip_label = left_label({}, "connection_ip_label");
    GtkWidget* port_label = left_label(tr.t_arg("connection.port_value", std::to_string(s->port)), "connection_port_label");
    s->time_label = left_label(format_time_remaining(tr, kCountdownSeconds / 60, kCountdownSeconds % 60),
                               "connection_time_label");
    gtk_box_pack_start(GTK_BOX(lines), s->ip_label, FALSE, FALSE, 2);
    gtk_box_pack_start(GTK_BOX(lines), port_label, FALSE, FALSE, 2);
    gtk_box_pack_start(GTK_BOX(lines), s->time_label, FALSE, FALSE, 2);
    gtk_box_pack_start(GTK_BOX(right), lines, FALSE, FALSE, 5);
    gtk_box_pack_start(GTK_BOX(right), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL), FALSE, FALSE, 5);
    gtk_box_pack_start(GTK_BOX(right), bold_label(tr.t("connection.select_network"), "connection_network_label"), FALSE,
                       FALSE, 2);

    GtkWidget* network_row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 5);
    s->combo = gtk_combo_box_text_new();
    ui::set_widget_name(s->combo, "connection_network_combo");
    GtkWidget* refresh = named_button(tr.t("common.refresh"), "connection_refresh_button");
    gtk_box_pack_start(GTK_BOX(network_row), s->combo, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(network_row), refresh, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(right), network_row, FALSE, FALSE, 0);

    if (s->connected) {
        gtk_box_pack_start(GTK_BOX(right), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL), FALSE, FALSE, 5);
        gtk_box_pack_start(GTK_BOX(right),
                           bold_label(tr.t("connection.connected_device_header"), "connection_connected_header"), FALSE,
                           FALSE, 2);
    }
    gtk_box_pack_start(GTK_BOX(right), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL), FALSE, FALSE, 8);
    s->copy_button = named_button(tr.t("connection.copy_info_button"), "connection_copy_button");
    gtk_box_pack_start(GTK_BOX(right), s->copy_button, FALSE, FALSE, 2);
    GtkWidget* disconnect = nullptr;
    if (s->connected) {
        disconnect = named_button(tr.t("connection.disconnect"), "connection_disconnect_button");
        gtk_box_pack_start(GTK_BOX(right), disconnect, FALSE, FALSE, 2);
    }
    GtkWidget* cancel = named_button(tr.t("dialog.cancel"), "connection_cancel_button");
    gtk_box_pack_end(GTK_BOX(right), cancel, FALSE, FALSE, 0);

    if (s->current_address.empty()) {
        show_no_network(*s);
    } else if (auto pixbuf = build_qr_pixbuf(s->current_address, s->port, *s->services.pending, ui::screen_scale());
               pixbuf) {
        ui::set_image_at_scale(GTK_IMAGE(s->image), *pixbuf, ui::screen_scale());
        g_object_unref(*pixbuf);
        set_ip_line(*s);
    } else {
        LOG_WARN("Failed to generate QR code: {}", pixbuf.error().message());
        gtk_image_set_from_icon_name(GTK_IMAGE(s->image), "dialog-error", GTK_ICON_SIZE_DIALOG);
        set_ip_line(*s);
    }

    if (auto filled = fill_network_combo(GTK_COMBO_BOX_TEXT(s->combo), s->adapters, s->current_address,
                                         s->services.list_interfaces);
        filled) {
        LOG_INFO("Loaded {} network interfaces", *filled);
    } else {
        LOG_WARN("Failed to load interfaces: {}", filled.error().message());
    }

    // Connected after the first fill: the opening code is already built for the opening address.
    s->combo_handler = g_signal_connect(s->combo, "changed", G_CALLBACK(on_network_changed), s);
    g_signal_connect(refresh, "clicked", G_CALLBACK(on_refresh), s);
    g_signal_connect(s->copy_button, "clicked", G_CALLBACK(on_copy), s);
    if (disconnect) g_signal_connect(disconnect, "clicked", G_CALLBACK(on_disconnect), s);
    g_signal_connect(cancel, "clicked", G_CALLBACK(on_cancel), s);
    s->countdown_source = ui::every(static_cast<unsigned>(s->services.countdown_interval.count()),
                                    [s] { return countdown_tick(*s); });
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), s);

    gtk_widget_show_all(window);
    LOG_INFO("Connection window opened");
    return ok();
}

}  // namespace connection_window
}  // namespace moxu
