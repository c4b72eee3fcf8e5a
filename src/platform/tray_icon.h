#pragma once

// The program's entry in the desktop's notification area with its popup menu. Panels come and
// go (an autostart entry often starts before the panel, and panels restart), so the icon waits
// for one: it registers as a StatusNotifierItem with every StatusNotifierWatcher that appears on
// the session bus, and while none shows it, it offers itself to any XEmbed system tray that
// manages the X screen.
//
// Everything here lives on the thread that made the icon and is driven by that thread's GLib
// main context (the GTK main thread): clicks arrive as queued events, taken without waiting.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/rgba_image.h"

namespace moxu::platform {

// A picture for a menu entry, in both forms the backends want: the pixels for toolkit menus
// and the PNG bytes for menus exported over the bus.
struct MenuPicture {
    RgbaImage pixels;
    std::vector<uint8_t> png;
};

struct TrayMenuNode {
    enum class Kind { item, separator, submenu };
    Kind kind = Kind::item;
    int32_t id = 0;  // unique among the program's menu entries; 0 only for separators
    std::string label;
    bool enabled = true;
    std::shared_ptr<const MenuPicture> picture;
    std::vector<TrayMenuNode> children;  // submenus only
};

struct TrayMenuModel {
    std::vector<TrayMenuNode> items;
};

enum class TrayMouseButton { left, right, middle };

// Where, and for which click, the icon's own popup opens: the platform's record of a right click
// (its event and time, or the position a panel asked for).
struct PopupAnchor;
enum class TrayButtonState { pressed, released };

struct TrayIconEvent {
    enum class Kind { click, double_click, enter, move, leave };
    Kind kind = Kind::click;
    TrayMouseButton button = TrayMouseButton::left;
    TrayButtonState state = TrayButtonState::released;
    std::chrono::steady_clock::time_point at;  // when the event arrived
    // Right clicks that ask for the icon's own popup: what the popup opens at. None from panels
    // that show the exported menu themselves.
    std::shared_ptr<const PopupAnchor> anchor;
};

struct TrayIconOptions {
    std::string id = "moxu-notes-tray";  // the item's stable name towards the panel
    // The artwork at every size offered to panels (square, any order; at least one). A panel
    // picks the size it draws, so a HiDPI panel gets a sharp icon.
    std::vector<RgbaImage> icons;
    std::string title;        // first tooltip line; also the item's title
    std::string description;  // second tooltip line
    // Called on the icon's thread whenever an icon or menu event was queued.
    std::function<void()> on_event;
    // Called on the icon's thread whenever a panel starts or stops showing the icon, with
    // backend_name() as it is then.
    std::function<void(std::string_view backend)> on_shown;
};

class TrayIcon {
public:
    virtual ~TrayIcon() = default;

    // Replaces the menu shown by the panel (or by the icon's own popup).
    virtual Status set_menu(const TrayMenuModel& menu) = 0;
    // Takes every waiting event, oldest first.
    virtual std::vector<TrayIconEvent> take_icon_events() = 0;
    virtual std::vector<int32_t> take_menu_events() = 0;
    // Shows the current menu for a right click: at the pointer with the click's time, or where
    // the panel asked (the event's anchor); at the pointer now when the event has none. A chosen
    // entry arrives later as a menu event. Does nothing without a display.
    virtual void show_popup_menu(const TrayIconEvent& click) = 0;
    // True while that popup is open.
    virtual bool popup_menu_open() const = 0;
    // What shows the icon now: "StatusNotifierItem", "XEmbed", or empty while no panel does.
    virtual std::string_view backend_name() const = 0;
};

// Makes the icon on the calling thread; it shows as soon as a panel takes it, which may be
// later. Fails only when no panel could ever show it: neither a session bus nor an X display.
Result<std::unique_ptr<TrayIcon>> create_tray_icon(TrayIconOptions options);

// A DBusMenu label that shows `text` as it is: "_" marks an access key there, so each one is
// doubled.
std::string dbusmenu_label(std::string_view text);

}  // namespace moxu::platform
