#pragma once

// Widget helpers the GTK windows share.

#include <gtk/gtk.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace moxu::ui {

// A flat button showing the picture scaled to 28 x 28 (drawn at the screen's scale); without a
// picture when the bytes do not decode, styled all the same.
GtkWidget* icon_button_from_png(std::span<const uint8_t> png);
void set_widget_name(GtkWidget* widget, std::string_view name);
void set_widget_tooltip(GtkWidget* widget, std::string_view text);

GtkListBoxRow* list_box_first_row(GtkListBox* list);
GtkListBoxRow* list_box_selected_row(GtkListBox* list);

// A text view named `name` with the same margin left and right and another above and below;
// a read-only one shows no cursor.
struct TextViewLook {
    bool editable = true;
    GtkWrapMode wrap = GTK_WRAP_WORD;
    int side_margin = 0;
    int end_margin = 0;  // top and bottom
    bool monospace = false;
};
GtkWidget* text_view(std::string_view name, const TextViewLook& look);

// "<span size='small' weight='600'>text</span>" as a start-aligned label.
GtkWidget* section_header(std::string_view text);
std::string markup_escape(std::string_view text);

// Button-press handlers that move the top-level window with the left button:
// any left press (stops the event), Ctrl + left (stops when it started a drag), and Ctrl + left
// that always lets the press through.
gboolean window_drag_press(GtkWidget* widget, GdkEventButton* event, gpointer);
gboolean window_ctrl_drag_press(GtkWidget* widget, GdkEventButton* event, gpointer);
gboolean window_ctrl_drag_press_passthrough(GtkWidget* widget, GdkEventButton* event, gpointer);
inline gboolean begin_move_drag_on_ctrl_press(GtkWidget* widget, GdkEventButton* event, gpointer data) {
    return window_ctrl_drag_press_passthrough(widget, event, data);
}

// Idle callbacks: focus a widget, select a list's first row.
void focus_widget_later(GtkWidget* widget);
void select_first_row_later(GtkListBox* list);

// Lets every label at or below `root` wrap (at words, inside a word only when it is longer than
// the line) and keeps its natural width to `max_chars`, so that a page shares its width instead
// of running past it in a longer language or a larger font. Labels of plain buttons, ellipsized
// labels and labels that already wrap are left as they are.
void wrap_labels(GtkWidget* root, int max_chars);

// Sizes a window as `width` x `height` at the normal font resolution, grown with the desktop's
// text scale (Xft/DPI) and kept on the monitor's work area; the toolkit still grows it to what
// its content needs.
void set_default_size_for_text(GtkWindow* window, int width, int height);

// A picture that shows its image whole in whatever room it is given: scaled down to fit (never
// cropped, never enlarged) and centred. Asks for at least `min_width` x `min_height`.
GtkWidget* fitted_picture(int min_width, int min_height);
// Shows `pixbuf` (the picture keeps its own reference); null clears it.
void fitted_picture_set(GtkWidget* picture, GdkPixbuf* pixbuf);
GdkPixbuf* fitted_picture_get(GtkWidget* picture);

// The first widget at or below `root` with that name (internal children included), or null.
GtkWidget* find_widget(GtkWidget* root, std::string_view name);

}  // namespace moxu::ui

#include "core/result.h"
#include "core/rgba_image.h"

namespace moxu::ui {

// The image as a pixbuf (owned by the caller).
GdkPixbuf* pixbuf_from_image(const RgbaImage& image);

// Device pixels per logical pixel on the default screen (GDK_SCALE or the desktop's window
// scale); 1 without a display.
int screen_scale();
// Shows `pixels`, made for `scale` device pixels per logical pixel, in the image widget: on a
// scaled screen as a surface of that scale, so the toolkit does not stretch a 1x picture soft.
void set_image_at_scale(GtkImage* target, GdkPixbuf* pixels, int scale);
// An embedded PNG as an image widget of `side` x `side` logical pixels, drawn from a picture of
// side x scale device pixels; null when the bytes do not decode.
GtkWidget* icon_image(std::span<const uint8_t> png, int side);
// Decodes image file bytes and, when the longer side exceeds `max_side`, scales the picture
// (bilinear) so that it becomes `max_side`. Errors: "Failed to load pixbuf: {error}",
// "Failed to scale pixbuf".
Result<GdkPixbuf*> load_pixbuf(std::span<const uint8_t> bytes, uint32_t max_side);

}  // namespace moxu::ui
