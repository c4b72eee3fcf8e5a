#include "capture/ui/captures_window.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/channels.h"
#include "core/log.h"
#include "image/image_io.h"
#include "ui/history_time.h"
#include "ui/main_loop.h"
#include "ui/theme_css.h"
#include "ui/widgets.h"

namespace moxu {
namespace {

using namespace std::chrono_literals;
using Signal = std::monostate;

constexpr auto kDebounce = 400ms;
constexpr uint32_t kThumbnailSide = 150;
constexpr uint32_t kPreviewSide = 400;

std::atomic<bool> open_flag{false};
std::mutex close_mutex;
std::optional<MpscSender<Signal>> close_sender;
std::mutex last_toggle_mutex;
std::optional<std::chrono::steady_clock::time_point> last_toggle;
GtkWidget* open_window = nullptr;  // main thread only

struct State {
    std::vector<std::string> ids;  // grid child i shows capture i
    GtkFlowBox* grid = nullptr;
    GtkWidget* preview = nullptr;
    GtkWidget* window = nullptr;
    std::shared_ptr<database::CapturesRepository> captures;
    std::shared_ptr<LocalizationManager> localization;
    std::shared_ptr<SystemClipboard> clipboard;
    bool alive = true;
};

State* state_of(gpointer data) { return static_cast<State*>(data); }

Result<std::vector<uint8_t>> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(fmt::format("File read error: {}", std::strerror(errno)));
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return fail(fmt::format("File read error: {}", std::strerror(errno)));
    return bytes;
}

Result<GtkWidget*> thumbnail_from_file(State& s, const std::string& id) {
    auto record = s.captures->get_by_id(id);
    if (!record) return fail(std::move(record).error());
    if (!*record) return fail("Capture not found");
    if (!(*record)->file_path) return fail("No thumbnail or file path");
    LOG_INFO("⚠️ No thumbnail, loading from file: {}", *(*record)->file_path);
    MOXU_TRY_ASSIGN(auto bytes, read_file(*(*record)->file_path));
    return ClipboardImagesWindow::thumbnail_image(bytes);
}

GtkWidget* small_label(const std::string& text) {
    GtkWidget* label = gtk_label_new(nullptr);
    gtk_label_set_markup(GTK_LABEL(label), ("<span size='x-small'>" + ui::markup_escape(text) + "</span>").c_str());
    return label;
}

void add_message(State& s, const std::string& text, int margin) {
    GtkWidget* label = gtk_label_new(text.c_str());
    ui::set_widget_name(label, "captures_message");
    gtk_widget_set_margin_top(label, margin);
    gtk_widget_set_margin_bottom(label, margin);
    gtk_flow_box_insert(s.grid, label, -1);
}

void fill_grid(State& s, uint64_t limit) {
    auto rows = s.captures->list_thumbnails(limit);
    if (!rows) {
        LOG_ERROR("❌ Failed to load captures: {}", rows.error().message());
        add_message(s, s.localization->t("clipboard.error_prefix") + ": " + rows.error().message(), 0);
        return;
    }
    if (rows->empty()) {
        add_message(s, s.localization->t("clipboard_images.empty_history"), 20);
        return;
    }
    const int64_t now = ui::unix_seconds_now();
    for (const auto& row : *rows) {
        s.ids.push_back(row.id);
        GtkWidget* frame = gtk_frame_new(nullptr);
        gtk_frame_set_shadow_type(GTK_FRAME(frame), GTK_SHADOW_IN);
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
        Result<GtkWidget*> picture = row.thumbnail_data ? ClipboardImagesWindow::thumbnail_image(*row.thumbnail_data)
                                                        : thumbnail_from_file(s, row.id);
        GtkWidget* shown;
        if (picture) {
            shown = *picture;
            ui::set_widget_name(shown, "captures_thumbnail");
        } else {
            LOG_WARN("⚠️ Failed to load thumbnail for {}: {}", row.id, picture.error().message());
            shown = gtk_label_new(s.localization->t("clipboard_images.no_preview").c_str());
            ui::set_widget_name(shown, "captures_no_preview");
        }
        gtk_box_pack_start(GTK_BOX(box), shown, FALSE, FALSE, 0);
        const std::string when = ui::history_time_label(row.timestamp, now, s.localization->t("clipboard.time_today"),
                                                        s.localization->t("clipboard.time_yesterday"));
        GtkWidget* info = small_label(fmt::format("{}\n{}x{}", when, row.width, row.height));
        ui::set_widget_name(info, "captures_info");
        gtk_box_pack_start(GTK_BOX(box), info, FALSE, FALSE, 2);
        gtk_container_add(GTK_CONTAINER(frame), box);
        gtk_flow_box_insert(s.grid, frame, -1);
    }
}

// The selected child and its capture id, when it has one.
std::optional<std::pair<GtkFlowBoxChild*, std::string>> selected(State& s) {
    GList* chosen = gtk_flow_box_get_selected_children(s.grid);
    if (!chosen) return std::nullopt;
    auto* child = GTK_FLOW_BOX_CHILD(chosen->data);
    g_list_free(chosen);
    const int index = gtk_flow_box_child_get_index(child);
    if (index < 0 || static_cast<size_t>(index) >= s.ids.size()) return std::nullopt;
    return std::make_pair(child, s.ids[static_cast<size_t>(index)]);
}

void on_selection_changed(GtkFlowBox*, gpointer data) {
    State& s = *state_of(data);
    auto chosen = selected(s);
    if (!chosen) return;
    const std::string& id = chosen->second;
    LOG_INFO("🖼️ Loading preview for capture: {}", id);
    auto record = s.captures->get_by_id(id);
    if (!record) {
        LOG_ERROR("❌ Failed to get capture: {}", record.error().message());
        return;
    }
    if (!*record) {
        LOG_WARN("⚠️ Capture not found: {}", id);
        return;
    }
    const auto& capture = **record;
    Result<GdkPixbuf*> picture = [&]() -> Result<GdkPixbuf*> {
        if (!capture.image_data.empty()) return ClipboardImagesWindow::load_pixbuf(capture.image_data, kPreviewSide);
        if (!capture.file_path) return fail("No image data or file path");
        LOG_INFO("⚠️ image_data empty, loading from file: {}", *capture.file_path);
        auto bytes = read_file(*capture.file_path);
        if (!bytes) {
            LOG_ERROR("❌ Failed to load from file: {}", bytes.error().message());
            return fail(std::move(bytes).error());
        }
        LOG_INFO("✅ Loaded {} bytes from file", bytes->size());
        return ClipboardImagesWindow::load_pixbuf(*bytes, kPreviewSide);
    }();
    if (!picture) {
        LOG_WARN("⚠️ Failed to load preview: {}", picture.error().message());
        return;
    }
    ui::fitted_picture_set(s.preview, *picture);
    LOG_INFO("✅ Preview loaded: {}x{}", gdk_pixbuf_get_width(*picture), gdk_pixbuf_get_height(*picture));
    g_object_unref(*picture);
}

Result<std::vector<uint8_t>> image_bytes(const database::CaptureRecord& capture) {
    if (!capture.image_data.empty()) return capture.image_data;
    if (!capture.file_path) return fail("No image data or file");
    return read_file(*capture.file_path);
}

// Copies the selected capture; true when it is on the clipboard.
bool copy_selected(State& s, bool from_double_click) {
    auto chosen = selected(s);
    if (!chosen) return false;
    const std::string id = chosen->second;
    if (from_double_click) LOG_INFO("🖱️ Double-click on capture: {}", id);
    if (auto touched = s.captures->touch(id); !touched && from_double_click)
        LOG_WARN("⚠️ Failed to update timestamp: {}", touched.error().message());
    auto record = s.captures->get_by_id(id);
    if (!record) {
        if (from_double_click) LOG_ERROR("❌ Failed to get capture: {}", record.error().message());
        return false;
    }
    if (!*record) {
        if (from_double_click) LOG_WARN("⚠️ Capture not found: {}", id);
        return false;
    }
    Status copied = [&]() -> Status {
        MOXU_TRY_ASSIGN(auto bytes, image_bytes(**record));
        if (!s.clipboard) return fail("Clipboard not available");
        return ClipboardImagesWindow::copy_capture_image(*s.clipboard, bytes);
    }();
    if (!copied) {
        if (from_double_click) LOG_ERROR("❌ Failed to copy image to clipboard: {}", copied.error().message());
        else LOG_ERROR("❌ Failed to copy to clipboard: {}", copied.error().message());
        return false;
    }
    LOG_INFO("✅ Image copied to clipboard");
    return true;
}

gboolean on_grid_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    State& s = *state_of(data);
    if (event->type == GDK_2BUTTON_PRESS && copy_selected(s, true)) gtk_window_close(GTK_WINDOW(s.window));
    return GDK_EVENT_PROPAGATE;
}

void on_copy(GtkButton*, gpointer data) {
    State& s = *state_of(data);
    if (copy_selected(s, false)) gtk_window_close(GTK_WINDOW(s.window));
}

void on_delete(GtkButton*, gpointer data) {
    State& s = *state_of(data);
    auto chosen = selected(s);
    if (!chosen) return;
    auto [child, id] = *chosen;
    const int index = gtk_flow_box_child_get_index(child);
    if (!s.captures->remove(id)) return;
    gtk_widget_destroy(GTK_WIDGET(child));
    s.ids.erase(s.ids.begin() + index);
    LOG_INFO("🗑️ Capture deleted: {}", id);
}

void on_close(GtkButton*, gpointer data) { gtk_window_close(GTK_WINDOW(state_of(data)->window)); }

void end_open_state() {
    open_flag = false;
    std::lock_guard lock(close_mutex);
    close_sender.reset();
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer) {
    LOG_INFO("🪟 Clipboard images window closing");
    end_open_state();
    return GDK_EVENT_PROPAGATE;
}

void on_destroy(GtkWidget* widget, gpointer data) {
    LOG_INFO("🪟 Clipboard images window destroyed");
    end_open_state();
    state_of(data)->alive = false;
    if (open_window == widget) open_window = nullptr;
}

GtkWidget* separator() {
    GtkWidget* line = gtk_separator_new(GTK_ORIENTATION_HORIZONTAL);
    gtk_widget_set_margin_top(line, 4);
    gtk_widget_set_margin_bottom(line, 4);
    return line;
}

GtkWidget* button(const char* icon, const char* name, const std::string& tooltip) {
    GtkWidget* b = ui::icon_button_from_png(ui::resource(icon));
    ui::set_widget_name(b, name);
    ui::set_widget_tooltip(b, tooltip);
    return b;
}

void build(std::shared_ptr<database::CapturesRepository> captures, std::shared_ptr<ThemeManager> themes, uint64_t limit,
           std::shared_ptr<LocalizationManager> localization, std::shared_ptr<SystemClipboard> clipboard) {
    open_flag = true;
    auto [tx, rx] = mpsc_channel<Signal>(std::nullopt);
    {
        std::lock_guard lock(close_mutex);
        close_sender = std::move(tx);
    }
    auto s = std::make_shared<State>();
    s->captures = std::move(captures);
    s->localization = std::move(localization);
    s->clipboard = std::move(clipboard);
    const LocalizationManager& loc = *s->localization;

    s->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    ui::set_widget_name(s->window, "captures_window");
    gtk_window_set_title(GTK_WINDOW(s->window), loc.t("clipboard_images.window_title").c_str());
    gtk_window_set_default_size(GTK_WINDOW(s->window), 800, 600);
    gtk_window_set_position(GTK_WINDOW(s->window), GTK_WIN_POS_CENTER);
    gtk_window_set_decorated(GTK_WINDOW(s->window), FALSE);
    g_object_set_data_full(G_OBJECT(s->window), "captures_window_state", new std::shared_ptr<State>(s),
                           [](gpointer p) { delete static_cast<std::shared_ptr<State>*>(p); });

    GtkWidget* root = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_container_set_border_width(GTK_CONTAINER(root), 10);
    GtkWidget* grid_scroll = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(grid_scroll), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    // A scrollbar that is there before the pointer finds it: it tells that more rows follow.
    gtk_scrolled_window_set_overlay_scrolling(GTK_SCROLLED_WINDOW(grid_scroll), FALSE);
    ui::set_widget_name(grid_scroll, "captures_grid_scroll");
    s->grid = GTK_FLOW_BOX(gtk_flow_box_new());
    ui::set_widget_name(GTK_WIDGET(s->grid), "captures_grid");
    gtk_widget_set_valign(GTK_WIDGET(s->grid), GTK_ALIGN_START);
    gtk_flow_box_set_max_children_per_line(s->grid, 30);
    gtk_flow_box_set_selection_mode(s->grid, GTK_SELECTION_SINGLE);
    gtk_flow_box_set_activate_on_single_click(s->grid, FALSE);
    gtk_flow_box_set_row_spacing(s->grid, 10);
    gtk_flow_box_set_column_spacing(s->grid, 10);
    gtk_container_add(GTK_CONTAINER(grid_scroll), GTK_WIDGET(s->grid));
    gtk_box_pack_start(GTK_BOX(root), grid_scroll, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(root), separator(), FALSE, FALSE, 0);
    GtkWidget* heading = ui::section_header(loc.t("clipboard.section_preview"));
    gtk_widget_set_margin_top(heading, 2);
    gtk_widget_set_margin_bottom(heading, 2);
    gtk_box_pack_start(GTK_BOX(root), heading, FALSE, FALSE, 0);
    // The preview shows the whole capture, scaled down to the room it has; it shares the height
    // left over with the grid.
    GtkWidget* preview_frame = gtk_frame_new(nullptr);
    gtk_frame_set_shadow_type(GTK_FRAME(preview_frame), GTK_SHADOW_IN);
    s->preview = ui::fitted_picture(-1, 200);
    ui::set_widget_name(s->preview, "captures_preview");
    gtk_container_add(GTK_CONTAINER(preview_frame), s->preview);
    gtk_box_pack_start(GTK_BOX(root), preview_frame, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(root), separator(), FALSE, FALSE, 0);
    GtkWidget* bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    gtk_widget_set_halign(bar, GTK_ALIGN_CENTER);
    gtk_container_set_border_width(GTK_CONTAINER(bar), 4);
    GtkWidget* copy = button("icons/copy.png", "captures_copy_button", loc.t("clipboard.action_copy"));
    GtkWidget* remove = button("icons/delete.png", "captures_delete_button", loc.t("clipboard.action_delete"));
    GtkWidget* close = button("icons/close.png", "captures_close_button", loc.t("clipboard.action_close"));
    for (GtkWidget* b : {copy, remove, close}) gtk_box_pack_start(GTK_BOX(bar), b, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(root), bar, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(s->window), root);

    fill_grid(*s, limit);

    gpointer data = s.get();
    g_signal_connect(s->grid, "selected-children-changed", G_CALLBACK(on_selection_changed), data);
    g_signal_connect(s->grid, "button-press-event", G_CALLBACK(on_grid_press), data);
    g_signal_connect(copy, "clicked", G_CALLBACK(on_copy), data);
    g_signal_connect(remove, "clicked", G_CALLBACK(on_delete), data);
    g_signal_connect(close, "clicked", G_CALLBACK(on_close), data);
    g_signal_connect(s->window, "delete-event", G_CALLBACK(on_delete_event), data);
    g_signal_connect(s->window, "key-press-event", G_CALLBACK(+[](GtkWidget* window, GdkEventKey* event, gpointer) -> gboolean {
                         if (event->keyval != GDK_KEY_Escape) return GDK_EVENT_PROPAGATE;
                         gtk_window_close(GTK_WINDOW(window));
                         return GDK_EVENT_STOP;
                     }),
                     nullptr);
    g_signal_connect(s->window, "destroy", G_CALLBACK(on_destroy), data);

    GtkWidget* window = s->window;
    ui::follow_theme(window, *themes, [window](bool dark) { ui::apply_theme_css(window, dark); });
    auto close_rx = std::make_shared<MpscReceiver<Signal>>(std::move(rx));
    ui::every(100, [s, close_rx]() {
        if (!s->alive) return false;
        if (close_rx->try_recv()) {
            LOG_INFO("🪟 Recebido sinal de fechamento via toggle");
            gtk_window_close(GTK_WINDOW(s->window));
            return false;
        }
        return !close_rx->is_closed();
    });

    gtk_widget_show_all(s->window);
    open_window = s->window;
    LOG_INFO("✅ Clipboard images window opened");
}

}  // namespace

void ClipboardImagesWindow::toggle(std::shared_ptr<database::CapturesRepository> captures,
                                   std::shared_ptr<ThemeManager> themes, uint64_t limit,
                                   std::shared_ptr<LocalizationManager> localization,
                                   std::shared_ptr<SystemClipboard> clipboard) {
    {
        std::lock_guard lock(last_toggle_mutex);
        const auto now = ui::monotonic_now();
        if (last_toggle && now - *last_toggle < kDebounce) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - *last_toggle).count();
            LOG_WARN("⏭️ Debounce: ignorando chamada ({}ms desde última)", ms);
            return;
        }
        last_toggle = now;
    }
    if (open_flag) {
        LOG_INFO("🪟 Janela de imagens já aberta - enviando sinal para fechar");
        std::lock_guard lock(close_mutex);
        if (close_sender) (void)close_sender->try_send(Signal{});
        return;
    }
    build(std::move(captures), std::move(themes), limit, std::move(localization), std::move(clipboard));
}

Result<GdkPixbuf*> ClipboardImagesWindow::load_pixbuf(std::span<const uint8_t> bytes, uint32_t max_side) {
    return ui::load_pixbuf(bytes, max_side);
}

Result<GtkWidget*> ClipboardImagesWindow::thumbnail_image(std::span<const uint8_t> bytes) {
    MOXU_TRY_ASSIGN(GdkPixbuf * pixbuf, load_pixbuf(bytes, kThumbnailSide));
    GtkWidget* image = gtk_image_new_from_pixbuf(pixbuf);
    g_object_unref(pixbuf);
    return image;
}

Status ClipboardImagesWindow::copy_capture_image(SystemClipboard& clipboard, std::span<const uint8_t> bytes) {
    LOG_INFO("📋 Copying image to clipboard ({} bytes)...", bytes.size());
    auto image = image_io::decode(bytes);
    if (!image) return fail(fmt::format("Failed to decode image: {}", image.error().message()));
    LOG_INFO("📋 Image decoded: {}x{} ({} bytes)", image->width, image->height, image->pixels.size());
    if (auto written = clipboard.write_image(*image); !written)
        return fail(fmt::format("Failed to set clipboard image: {}", written.error().message()));
    LOG_INFO("✅ Image copied to clipboard successfully");
    return ok();
}

bool ClipboardImagesWindow::is_open() { return open_flag; }

GtkWidget* ClipboardImagesWindow::widget() { return open_window; }

}  // namespace moxu
