#include "ui/widgets.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include <fmt/format.h>

#include "image/image_io.h"
#include "image/image_resample.h"
#include "ui/main_loop.h"
#include "ui/theme_css.h"

namespace moxu::ui {
namespace {

constexpr int kIconSide = 28;

void unref_pixels(guchar*, gpointer data) { delete static_cast<std::vector<uint8_t>*>(data); }

int root_coordinate(double value) {
    const double truncated = std::trunc(value);
    if (truncated >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (truncated <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(truncated);
}

bool start_move(GtkWidget* widget, GdkEventButton* event) {
    GtkWidget* top = gtk_widget_get_toplevel(widget);
    if (!GTK_IS_WINDOW(top)) return false;
    gtk_window_begin_move_drag(GTK_WINDOW(top), 1, root_coordinate(event->x_root), root_coordinate(event->y_root),
                               event->time);
    return true;
}

bool ctrl_left(const GdkEventButton* event) {
    return event->type == GDK_BUTTON_PRESS && event->button == 1 && (event->state & GDK_CONTROL_MASK) != 0;
}

void find_in(GtkWidget* widget, gpointer data);

struct Search {
    std::string_view name;
    GtkWidget* found = nullptr;
};

void search(GtkWidget* widget, Search& s) {
    if (s.found) return;
    if (s.name == gtk_widget_get_name(widget)) {
        s.found = widget;
        return;
    }
    if (GTK_IS_CONTAINER(widget)) gtk_container_forall(GTK_CONTAINER(widget), find_in, &s);
}

void find_in(GtkWidget* widget, gpointer data) { search(widget, *static_cast<Search*>(data)); }

}  // namespace

GdkPixbuf* pixbuf_from_image(const RgbaImage& image) {
    auto* pixels = new std::vector<uint8_t>(image.pixels);
    return gdk_pixbuf_new_from_data(pixels->data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                    static_cast<int>(image.height), static_cast<int>(image.width) * 4, unref_pixels,
                                    pixels);
}

Result<GdkPixbuf*> load_pixbuf(std::span<const uint8_t> bytes, uint32_t max_side) {
    auto decoded = image_io::decode(bytes);
    if (!decoded) return fail(Error(fmt::format("Failed to load pixbuf: {}", decoded.error().message())));
    RgbaImage image = std::move(*decoded);
    const auto size = image_resample::fit_longer_side(image.width, image.height, max_side);
    if (size.width != image.width || size.height != image.height) {
        image = image_resample::resize(image, size.width, size.height, image_resample::Filter::triangle);
        if (image.empty()) return fail(Error("Failed to scale pixbuf"));
    }
    return pixbuf_from_image(image);
}

int screen_scale() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return 1;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    return monitor ? std::max(1, gdk_monitor_get_scale_factor(monitor)) : 1;
}

void set_image_at_scale(GtkImage* target, GdkPixbuf* pixels, int scale) {
    if (scale <= 1) {
        gtk_image_set_from_pixbuf(target, pixels);
        return;
    }
    cairo_surface_t* surface = gdk_cairo_surface_create_from_pixbuf(pixels, scale, nullptr);
    gtk_image_set_from_surface(target, surface);
    cairo_surface_destroy(surface);
}

GtkWidget* icon_image(std::span<const uint8_t> png, int side) {
    auto decoded = image_io::decode(png);
    if (!decoded) return nullptr;
    const int scale = screen_scale();
    const auto device = static_cast<uint32_t>(side * scale);
    RgbaImage image = std::move(*decoded);
    if (image.width != device || image.height != device)
        image = image_resample::resize(image, device, device, image_resample::Filter::triangle);
    if (image.empty()) return nullptr;
    GdkPixbuf* pixbuf = pixbuf_from_image(image);
    GtkWidget* widget = gtk_image_new();
    set_image_at_scale(GTK_IMAGE(widget), pixbuf, scale);
    g_object_unref(pixbuf);
    return widget;
}

GtkWidget* icon_button_from_png(std::span<const uint8_t> png) {
    GtkWidget* button = gtk_button_new();
    if (GtkWidget* image = icon_image(png, kIconSide)) {
        gtk_button_set_image(GTK_BUTTON(button), image);
        gtk_button_set_always_show_image(GTK_BUTTON(button), TRUE);
    }
    gtk_button_set_relief(GTK_BUTTON(button), GTK_RELIEF_NONE);
    auto sheet = resource("css/flat_button.css");
    add_widget_css(button, {reinterpret_cast<const char*>(sheet.data()), sheet.size()});
    return button;
}

void set_widget_name(GtkWidget* widget, std::string_view name) { gtk_widget_set_name(widget, std::string(name).c_str()); }

void set_widget_tooltip(GtkWidget* widget, std::string_view text) {
    gtk_widget_set_tooltip_text(widget, std::string(text).c_str());
}

GtkListBoxRow* list_box_first_row(GtkListBox* list) { return gtk_list_box_get_row_at_index(list, 0); }

GtkListBoxRow* list_box_selected_row(GtkListBox* list) { return gtk_list_box_get_selected_row(list); }

std::string markup_escape(std::string_view text) {
    gchar* escaped = g_markup_escape_text(text.data(), static_cast<gssize>(text.size()));
    std::string out(escaped);
    g_free(escaped);
    return out;
}

GtkWidget* text_view(std::string_view name, const TextViewLook& look) {
    GtkWidget* widget = gtk_text_view_new();
    set_widget_name(widget, name);
    GtkTextView* view = GTK_TEXT_VIEW(widget);
    if (!look.editable) {
        gtk_text_view_set_editable(view, FALSE);
        gtk_text_view_set_cursor_visible(view, FALSE);
    }
    if (look.monospace) gtk_text_view_set_monospace(view, TRUE);
    gtk_text_view_set_wrap_mode(view, look.wrap);
    gtk_text_view_set_left_margin(view, look.side_margin);
    gtk_text_view_set_right_margin(view, look.side_margin);
    gtk_text_view_set_top_margin(view, look.end_margin);
    gtk_text_view_set_bottom_margin(view, look.end_margin);
    return widget;
}

GtkWidget* section_header(std::string_view text) {
    GtkWidget* label = gtk_label_new(nullptr);
    const std::string markup = "<span size='small' weight='600'>" + markup_escape(text) + "</span>";
    gtk_label_set_markup(GTK_LABEL(label), markup.c_str());
    gtk_widget_set_halign(label, GTK_ALIGN_START);
    return label;
}

gboolean window_drag_press(GtkWidget* widget, GdkEventButton* event, gpointer) {
    if (event->button != 1) return GDK_EVENT_PROPAGATE;
    start_move(widget, event);
    return GDK_EVENT_STOP;
}

gboolean window_ctrl_drag_press(GtkWidget* widget, GdkEventButton* event, gpointer) {
    if (!ctrl_left(event)) return GDK_EVENT_PROPAGATE;
    return start_move(widget, event) ? GDK_EVENT_STOP : GDK_EVENT_PROPAGATE;
}

gboolean window_ctrl_drag_press_passthrough(GtkWidget* widget, GdkEventButton* event, gpointer) {
    if (ctrl_left(event)) start_move(widget, event);
    return GDK_EVENT_PROPAGATE;
}

void focus_widget_later(GtkWidget* widget) {
    g_object_ref(widget);
    idle_once([widget] {
        if (gtk_widget_get_toplevel(widget) != widget || GTK_IS_WINDOW(widget)) gtk_widget_grab_focus(widget);
        g_object_unref(widget);
    });
}

void select_first_row_later(GtkListBox* list) {
    g_object_ref(list);
    idle_once([list] {
        if (GtkListBoxRow* row = list_box_first_row(list)) gtk_list_box_select_row(list, row);
        g_object_unref(list);
    });
}

void wrap_labels(GtkWidget* root, int max_chars) {
    if (GTK_IS_LABEL(root)) {
        GtkLabel* label = GTK_LABEL(root);
        if (gtk_label_get_line_wrap(label) || gtk_label_get_ellipsize(label) != PANGO_ELLIPSIZE_NONE) return;
        gtk_label_set_line_wrap(label, TRUE);
        gtk_label_set_line_wrap_mode(label, PANGO_WRAP_WORD_CHAR);
        if (gtk_label_get_max_width_chars(label) < 0) gtk_label_set_max_width_chars(label, max_chars);
        const GtkAlign align = gtk_widget_get_halign(root);
        if (align == GTK_ALIGN_START || align == GTK_ALIGN_FILL) gtk_label_set_xalign(label, 0.0f);
        else if (align == GTK_ALIGN_CENTER) gtk_label_set_justify(label, GTK_JUSTIFY_CENTER);
        return;
    }
    // A button's label is one line; check and radio buttons carry sentences.
    if (GTK_IS_BUTTON(root) && !GTK_IS_TOGGLE_BUTTON(root)) return;
    if (GTK_IS_COMBO_BOX(root)) return;
    if (GTK_IS_CONTAINER(root))
        gtk_container_forall(
            GTK_CONTAINER(root), [](GtkWidget* child, gpointer chars) { wrap_labels(child, GPOINTER_TO_INT(chars)); },
            GINT_TO_POINTER(max_chars));
}

void set_default_size_for_text(GtkWindow* window, int width, int height) {
    int dpi = 0;
    g_object_get(gtk_widget_get_settings(GTK_WIDGET(window)), "gtk-xft-dpi", &dpi, nullptr);
    const double scale = dpi > 0 ? std::max(1.0, dpi / 1024.0 / 96.0) : 1.0;
    int w = static_cast<int>(std::lround(width * scale));
    int h = static_cast<int>(std::lround(height * scale));
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    if (GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
        monitor || (display && (monitor = gdk_display_get_monitor(display, 0)))) {
        GdkRectangle work;
        gdk_monitor_get_workarea(monitor, &work);
        w = std::min(w, work.width);
        h = std::min(h, work.height);
    }
    gtk_window_set_default_size(window, w, h);
}

namespace {

constexpr const char* kFittedPixbuf = "fitted_picture_pixbuf";

gboolean draw_fitted(GtkWidget* widget, cairo_t* cr, gpointer) {
    auto* pixbuf = static_cast<GdkPixbuf*>(g_object_get_data(G_OBJECT(widget), kFittedPixbuf));
    if (!pixbuf) return GDK_EVENT_PROPAGATE;
    const double room_w = gtk_widget_get_allocated_width(widget);
    const double room_h = gtk_widget_get_allocated_height(widget);
    const double w = gdk_pixbuf_get_width(pixbuf);
    const double h = gdk_pixbuf_get_height(pixbuf);
    const double scale = std::min({1.0, room_w / w, room_h / h});
    cairo_save(cr);
    cairo_translate(cr, std::floor((room_w - w * scale) / 2), std::floor((room_h - h * scale) / 2));
    cairo_scale(cr, scale, scale);
    gdk_cairo_set_source_pixbuf(cr, pixbuf, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_paint(cr);
    cairo_restore(cr);
    return GDK_EVENT_PROPAGATE;
}

}  // namespace

GtkWidget* fitted_picture(int min_width, int min_height) {
    GtkWidget* area = gtk_drawing_area_new();
    gtk_widget_set_size_request(area, min_width, min_height);
    g_signal_connect(area, "draw", G_CALLBACK(draw_fitted), nullptr);
    return area;
}

void fitted_picture_set(GtkWidget* picture, GdkPixbuf* pixbuf) {
    g_object_set_data_full(G_OBJECT(picture), kFittedPixbuf, pixbuf ? g_object_ref(pixbuf) : nullptr, g_object_unref);
    gtk_widget_queue_draw(picture);
}

GdkPixbuf* fitted_picture_get(GtkWidget* picture) {
    return static_cast<GdkPixbuf*>(g_object_get_data(G_OBJECT(picture), kFittedPixbuf));
}

GtkWidget* find_widget(GtkWidget* root, std::string_view name) {
    Search s{name};
    search(root, s);
    return s.found;
}

}  // namespace moxu::ui
