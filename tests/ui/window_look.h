#pragma once

// Judges a shown GTK window as a user sees it: every visible widget lies inside its window (and,
// inside a scroller, inside what the scroller shows sideways), every label's text fits its
// allocation, and every label's letters contrast with what is drawn behind them. The window is
// rendered into an image with gtk_widget_draw and the glyph pixels of each label's letters are
// compared with the colour around them (WCAG relative luminance).

#include <gtk/gtk.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace moxu::test::look {

struct Rgb {
    double r = 0, g = 0, b = 0;
};

inline double luminance(const Rgb& c) {
    auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b);
}

inline double contrast(const Rgb& a, const Rgb& b) {
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The window drawn into an image of its own size (times its scale factor).
class Picture {
public:
    explicit Picture(GtkWidget* top) {
        scale_ = gtk_widget_get_scale_factor(top);
        width_ = gtk_widget_get_allocated_width(top);
        height_ = gtk_widget_get_allocated_height(top);
        surface_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width_ * scale_, height_ * scale_);
        cairo_surface_set_device_scale(surface_, scale_, scale_);
        cairo_t* cr = cairo_create(surface_);
        // What an undecorated window does not paint itself is the screen behind it: black under Xvfb.
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_paint(cr);
        gtk_widget_draw(top, cr);
        cairo_destroy(cr);
        cairo_surface_flush(surface_);
    }
    ~Picture() { cairo_surface_destroy(surface_); }
    Picture(const Picture&) = delete;
    Picture& operator=(const Picture&) = delete;

    int width() const { return width_; }
    int height() const { return height_; }
    int scale() const { return scale_; }
    // A device pixel.
    Rgb at(int px, int py) const {
        const unsigned char* data = cairo_image_surface_get_data(surface_);
        const int stride = cairo_image_surface_get_stride(surface_);
        const uint32_t v = *reinterpret_cast<const uint32_t*>(data + py * stride + px * 4);
        return {((v >> 16) & 0xff) / 255.0, ((v >> 8) & 0xff) / 255.0, (v & 0xff) / 255.0};
    }
    uint32_t raw(int px, int py) const {
        const unsigned char* data = cairo_image_surface_get_data(surface_);
        const int stride = cairo_image_surface_get_stride(surface_);
        return *reinterpret_cast<const uint32_t*>(data + py * stride + px * 4) & 0xffffff;
    }
    void save(const std::filesystem::path& file) const { cairo_surface_write_to_png(surface_, file.c_str()); }

private:
    cairo_surface_t* surface_ = nullptr;
    int width_ = 0, height_ = 0, scale_ = 1;
};

struct Box {
    int x = 0, y = 0, w = 0, h = 0;
    int right() const { return x + w; }
    int bottom() const { return y + h; }
};

inline std::string describe(GtkWidget* w) {
    std::string out = G_OBJECT_TYPE_NAME(w);
    const char* name = gtk_widget_get_name(w);
    if (name && std::string(name) != G_OBJECT_TYPE_NAME(w)) out += fmt::format(" '{}'", name);
    if (GTK_IS_LABEL(w)) {
        std::string text = gtk_label_get_text(GTK_LABEL(w));
        if (text.size() > 60) text = text.substr(0, 57) + "...";
        out += fmt::format(" \"{}\"", text);
    } else if (GTK_IS_BUTTON(w) && gtk_button_get_label(GTK_BUTTON(w))) {
        out += fmt::format(" [{}]", gtk_button_get_label(GTK_BUTTON(w)));
    }
    return out;
}

inline bool shown(GtkWidget* w) {
    return gtk_widget_get_visible(w) && gtk_widget_get_mapped(w) && gtk_widget_get_child_visible(w);
}

// `f` returns false to leave the widget's children out.
inline void for_each_shown(GtkWidget* root, const std::function<bool(GtkWidget*)>& f) {
    std::function<void(GtkWidget*)> walk = [&](GtkWidget* w) {
        if (!shown(w)) return;
        if (!f(w)) return;
        if (GTK_IS_CONTAINER(w))
            gtk_container_forall(
                GTK_CONTAINER(w), [](GtkWidget* c, gpointer d) { (*static_cast<std::function<void(GtkWidget*)>*>(d))(c); },
                &walk);
    };
    walk(root);
}

inline Box box_in(GtkWidget* w, GtkWidget* top) {
    Box b;
    gtk_widget_translate_coordinates(w, top, 0, 0, &b.x, &b.y);
    b.w = gtk_widget_get_allocated_width(w);
    b.h = gtk_widget_get_allocated_height(w);
    return b;
}

// What of the window a widget may cover: the window, narrowed to each scroller above it; a
// scroller that scrolls up and down lets its content run past its top and bottom.
struct Room {
    Box area;
    bool vertical_free = false;
    Box visible;  // what of the window shows the widget: every scroller clips both ways
};

inline Room room_of(GtkWidget* w, GtkWidget* top) {
    const Box whole{0, 0, gtk_widget_get_allocated_width(top), gtk_widget_get_allocated_height(top)};
    Room room{whole, false, whole};
    for (GtkWidget* p = gtk_widget_get_parent(w); p && p != top; p = gtk_widget_get_parent(p)) {
        if (!GTK_IS_SCROLLED_WINDOW(p)) continue;
        const Box s = box_in(p, top);
        {
            Box& v = room.visible;
            const int l = std::max(v.x, s.x), r = std::min(v.right(), s.right());
            const int t = std::max(v.y, s.y), b = std::min(v.bottom(), s.bottom());
            v = {l, t, std::max(0, r - l), std::max(0, b - t)};
        }
        const int left = std::max(room.area.x, s.x);
        const int right = std::min(room.area.right(), s.right());
        room.area.x = left;
        room.area.w = right - left;
        GtkPolicyType hpolicy, vpolicy;
        gtk_scrolled_window_get_policy(GTK_SCROLLED_WINDOW(p), &hpolicy, &vpolicy);
        if (vpolicy == GTK_POLICY_AUTOMATIC || vpolicy == GTK_POLICY_ALWAYS) {
            room.vertical_free = true;
        } else if (!room.vertical_free) {
            const int topmost = std::max(room.area.y, s.y);
            const int bottom = std::min(room.area.bottom(), s.bottom());
            room.area.y = topmost;
            room.area.h = bottom - topmost;
        }
    }
    return room;
}

// Widgets that lie outside what shows of them, and labels whose text is wider or taller than
// the label.
inline void check_layout(GtkWidget* top, std::vector<std::string>& findings) {
    constexpr int kSlack = 1;
    for_each_shown(top, [&](GtkWidget* w) {
        if (w == top) return true;
        const Box b = box_in(w, top);
        if (b.w <= 1 || b.h <= 1) return true;
        const Room room = room_of(w, top);
        const bool outside_x = b.x < room.area.x - kSlack || b.right() > room.area.right() + kSlack;
        const bool outside_y =
            !room.vertical_free && (b.y < room.area.y - kSlack || b.bottom() > room.area.bottom() + kSlack);
        if (outside_x || outside_y) {
            findings.push_back(fmt::format("cut: {} at {},{} {}x{} outside {},{} {}x{}", describe(w), b.x, b.y, b.w, b.h,
                                           room.area.x, room.area.y, room.area.w, room.area.h));
            return false;  // what is inside is cut with it
        }
        if (GTK_IS_LABEL(w) && gtk_label_get_ellipsize(GTK_LABEL(w)) == PANGO_ELLIPSIZE_NONE) {
            PangoRectangle ink, logical;
            pango_layout_get_pixel_extents(gtk_label_get_layout(GTK_LABEL(w)), &ink, &logical);
            if (logical.width > b.w + kSlack || logical.height > b.h + kSlack)
                findings.push_back(fmt::format("text cut: {} needs {}x{} in {}x{}", describe(w), logical.width,
                                               logical.height, b.w, b.h));
        }
        return true;
    });
}

// Where the letters (not pictograms) of a label's layout lie, in window pixels.
inline std::vector<Box> letter_boxes(GtkWidget* label, GtkWidget* top) {
    std::vector<Box> out;
    PangoLayout* layout = gtk_label_get_layout(GTK_LABEL(label));
    int lx = 0, ly = 0;
    gtk_label_get_layout_offsets(GTK_LABEL(label), &lx, &ly);
    // The offsets are in the coordinates of the window the label draws on.
    GtkAllocation a;
    gtk_widget_get_allocation(label, &a);
    if (!gtk_widget_get_has_window(label)) {
        lx -= a.x;
        ly -= a.y;
    }
    const Box origin = box_in(label, top);
    const char* text = pango_layout_get_text(layout);
    PangoLayoutIter* iter = pango_layout_get_iter(layout);
    do {
        const int index = pango_layout_iter_get_index(iter);
        const gunichar c = g_utf8_get_char(text + index);
        if (!g_unichar_isalnum(c)) continue;
        PangoRectangle ink, logical;
        pango_layout_iter_get_cluster_extents(iter, &ink, &logical);
        pango_extents_to_pixels(&ink, nullptr);
        if (ink.width <= 0 || ink.height <= 0) continue;
        out.push_back({origin.x + lx + ink.x, origin.y + ly + ink.y, ink.width, ink.height});
    } while (pango_layout_iter_next_cluster(iter));
    pango_layout_iter_free(iter);
    return out;
}

// WCAG's large text: 18 pt, or 14 pt bold.
inline bool large_text(GtkWidget* label) {
    PangoFontDescription* font = nullptr;
    GtkStyleContext* style = gtk_widget_get_style_context(label);
    gtk_style_context_get(style, gtk_style_context_get_state(style), "font", &font, nullptr);
    if (!font) return false;
    double points = pango_font_description_get_size(font) / double(PANGO_SCALE);
    if (pango_font_description_get_size_is_absolute(font)) points = points * 72.0 / 96.0;
    const bool bold = pango_font_description_get_weight(font) >= PANGO_WEIGHT_BOLD;
    pango_font_description_free(font);
    // Markup that enlarges the text is not seen here; the stricter limit applies then.
    return points >= 18.0 || (bold && points >= 14.0);
}

struct Contrast {
    double ratio = 21;
    Rgb text, background;
};

// The letters' most distinct pixel against the commonest colour of the label's area.
inline std::optional<Contrast> label_contrast(GtkWidget* label, GtkWidget* top, const Picture& picture, const Room& room) {
    const auto boxes = letter_boxes(label, top);
    if (boxes.empty()) return std::nullopt;
    const Box area = box_in(label, top);
    const int s = picture.scale();
    auto inside = [&](int x, int y) {
        return x >= 0 && y >= 0 && x < picture.width() && y < picture.height() && x >= room.visible.x &&
               x < room.visible.right() && y >= room.visible.y && y < room.visible.bottom();
    };
    std::map<uint32_t, int> counts;
    for (int y = area.y; y < area.bottom(); ++y)
        for (int x = area.x; x < area.right(); ++x)
            if (inside(x, y)) ++counts[picture.raw(x * s, y * s)];
    if (counts.empty()) return std::nullopt;
    uint32_t common = counts.begin()->first;
    int most = 0;
    for (auto [colour, n] : counts)
        if (n > most) most = n, common = colour;
    const Rgb background{((common >> 16) & 0xff) / 255.0, ((common >> 8) & 0xff) / 255.0, (common & 0xff) / 255.0};
    Contrast best{1.0, background, background};
    bool any = false;
    for (const Box& b : boxes)
        for (int y = b.y * s; y < b.bottom() * s; ++y)
            for (int x = b.x * s; x < b.right() * s; ++x) {
                if (!inside(x / s, y / s)) continue;
                any = true;
                const Rgb c = picture.at(x, y);
                const double r = contrast(c, background);
                if (r > best.ratio) best = {r, c, background};
            }
    if (!any) return std::nullopt;
    return best;
}

inline std::string hex(const Rgb& c) {
    return fmt::format("#{:02x}{:02x}{:02x}", int(std::lround(c.r * 255)), int(std::lround(c.g * 255)),
                       int(std::lround(c.b * 255)));
}

// The most distinct pixel of `cell` against the commonest colour in it.
inline Contrast area_contrast(const Box& cell, const Picture& picture, const Room& room) {
    const int s = picture.scale();
    std::map<uint32_t, int> counts;
    auto inside = [&](int x, int y) {
        return x >= 0 && y >= 0 && x < picture.width() && y < picture.height() && x >= room.visible.x &&
               x < room.visible.right() && y >= room.visible.y && y < room.visible.bottom();
    };
    for (int y = cell.y; y < cell.bottom(); ++y)
        for (int x = cell.x; x < cell.right(); ++x)
            if (inside(x, y)) ++counts[picture.raw(x * s, y * s)];
    uint32_t common = 0;
    int most = 0;
    for (auto [colour, n] : counts)
        if (n > most) most = n, common = colour;
    const Rgb background{((common >> 16) & 0xff) / 255.0, ((common >> 8) & 0xff) / 255.0, (common & 0xff) / 255.0};
    Contrast best{1.0, background, background};
    for (int y = cell.y * s; y < cell.bottom() * s; ++y)
        for (int x = cell.x * s; x < cell.right() * s; ++x) {
            if (!inside(x / s, y / s)) continue;
            const Rgb c = picture.at(x, y);
            if (const double r = contrast(c, background); r > best.ratio) best = {r, c, background};
        }
    return best;
}

// The text cells of a tree view's rows in view (model column i shown by view column i); cells
// without letters (pictograms) are left out.
inline void check_tree_contrast(GtkTreeView* view, GtkWidget* top, const Picture& picture,
                                std::vector<std::string>& findings) {
    GtkTreeModel* model = gtk_tree_view_get_model(view);
    GtkTreePath *first = nullptr, *last = nullptr;
    if (!model || !gtk_tree_view_get_visible_range(view, &first, &last)) return;
    const Room room = room_of(GTK_WIDGET(view), top);
    const Box origin = box_in(GTK_WIDGET(view), top);
    const int columns = int(gtk_tree_view_get_n_columns(view));
    GtkTreePath* path = gtk_tree_path_copy(first);
    for (; gtk_tree_path_compare(path, last) <= 0; gtk_tree_path_next(path)) {
        GtkTreeIter iter;
        if (!gtk_tree_model_get_iter(model, &iter, path)) break;
        for (int c = 0; c < columns && c < gtk_tree_model_get_n_columns(model); ++c) {
            if (gtk_tree_model_get_column_type(model, c) != G_TYPE_STRING) continue;
            gchar* text = nullptr;
            gtk_tree_model_get(model, &iter, c, &text, -1);
            bool letters = false;
            for (const char* p = text ? text : ""; *p; p = g_utf8_next_char(p))
                letters |= g_unichar_isalnum(g_utf8_get_char(p));
            const std::string shown = text ? text : "";
            g_free(text);
            if (!letters) continue;
            GdkRectangle area;
            gtk_tree_view_get_cell_area(view, path, gtk_tree_view_get_column(view, c), &area);
            int wx = 0, wy = 0;
            gtk_tree_view_convert_bin_window_to_widget_coords(view, area.x, area.y, &wx, &wy);
            const Contrast measured = area_contrast({origin.x + wx, origin.y + wy, area.width, area.height}, picture, room);
            if (measured.ratio < 4.5)
                findings.push_back(fmt::format("contrast {:.2f} < 4.5: {} cell \"{}\" text {} on {}", measured.ratio,
                                               describe(GTK_WIDGET(view)), shown, hex(measured.text),
                                               hex(measured.background)));
        }
    }
    gtk_tree_path_free(path);
    gtk_tree_path_free(first);
    gtk_tree_path_free(last);
}

inline void check_contrast(GtkWidget* top, const Picture& picture, std::vector<std::string>& findings) {
    for_each_shown(top, [&](GtkWidget* w) {
        if (GTK_IS_TREE_VIEW(w)) {
            check_tree_contrast(GTK_TREE_VIEW(w), top, picture, findings);
            return true;
        }
        if (!GTK_IS_LABEL(w) || !gtk_widget_is_sensitive(w)) return true;
        const Room room = room_of(w, top);
        const auto measured = label_contrast(w, top, picture, room);
        if (!measured) return true;
        const double needed = large_text(w) ? 3.0 : 4.5;
        if (measured->ratio < needed)
            findings.push_back(fmt::format("contrast {:.2f} < {}: {} text {} on {}", measured->ratio, needed, describe(w),
                                           hex(measured->text), hex(measured->background)));
        return true;
    });
}

// A button that shows no words (a picture, a pictogram, "×") names its action in a tooltip.
inline void check_tooltips(GtkWidget* top, std::vector<std::string>& findings) {
    for_each_shown(top, [&](GtkWidget* w) {
        if (GTK_IS_COMBO_BOX(w)) return false;  // its own drop-down button
        if (!GTK_IS_BUTTON(w) || GTK_IS_CHECK_BUTTON(w)) return true;
        std::string text;
        if (const char* label = gtk_button_get_label(GTK_BUTTON(w))) text = label;
        for_each_shown(w, [&](GtkWidget* inner) {
            if (GTK_IS_LABEL(inner)) text += gtk_label_get_text(GTK_LABEL(inner));
            return true;
        });
        for (const char* p = text.c_str(); *p; p = g_utf8_next_char(p))
            if (g_unichar_isalnum(g_utf8_get_char(p))) return false;
        if (!gtk_widget_get_has_tooltip(w)) findings.push_back("no tooltip: " + describe(w));
        return false;
    });
}

// The window fits on its monitor.
inline void check_on_monitor(GtkWidget* top, std::vector<std::string>& findings) {
    GdkDisplay* display = gtk_widget_get_display(top);
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, gtk_widget_get_window(top));
    if (!monitor) return;
    GdkRectangle work;
    gdk_monitor_get_workarea(monitor, &work);
    const int w = gtk_widget_get_allocated_width(top);
    const int h = gtk_widget_get_allocated_height(top);
    if (w > work.width || h > work.height)
        findings.push_back(fmt::format("window {}x{} larger than its monitor's {}x{}", w, h, work.width, work.height));
}

// All three checks; with `shots` set, the picture is also written there as `name`.png.
inline std::vector<std::string> judge(GtkWidget* top, const std::string& name, const char* shots) {
    std::vector<std::string> findings;
    // Lays out what a change since the last frame left to lay out; drawing needs it done.
    gtk_container_check_resize(GTK_CONTAINER(top));
    check_on_monitor(top, findings);
    check_layout(top, findings);
    check_tooltips(top, findings);
    Picture picture(top);
    check_contrast(top, picture, findings);
    if (shots && *shots) {
        std::filesystem::create_directories(shots);
        picture.save(std::filesystem::path(shots) / (name + ".png"));
        // With MOXU_LOOK_SCREEN set, also what the screen shows there, frame and all (as a
        // window manager decorates the window).
        if (std::getenv("MOXU_LOOK_SCREEN")) {
            GdkRectangle frame;
            gdk_window_get_frame_extents(gtk_widget_get_window(top), &frame);
            if (GdkPixbuf* shown = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), frame.x, frame.y,
                                                              frame.width, frame.height)) {
                const auto file = std::filesystem::path(shots) / (name + "_screen.png");
                gdk_pixbuf_save(shown, file.c_str(), "png", nullptr, nullptr);
                g_object_unref(shown);
            }
        }
    }
    for (auto& f : findings) f = name + ": " + f;
    return findings;
}

}  // namespace moxu::test::look
