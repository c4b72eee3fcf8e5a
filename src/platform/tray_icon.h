#pragma once

// The program's entry in the desktop's notification area with its popup menu. The backend is
// chosen when the icon is made: a StatusNotifierItem with an exported menu when a watcher runs
// on the session bus, else an XEmbed tray icon when the X screen has a system tray.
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
enum class TrayButtonState { pressed, released };

struct TrayIconEvent {
    enum class Kind { click, double_click, enter, move, leave };
    Kind kind = Kind::click;
    TrayMouseButton button = TrayMouseButton::left;
    TrayButtonState state = TrayButtonState::released;
    std::chrono::steady_clock::time_point at;  // when the event arrived
};

struct TrayIconOptions {
    std::string id = "moxu-notes-tray";  // the item's stable name towards the panel
    RgbaImage icon;
    std::string title;        // first tooltip line; also the item's title
    std::string description;  // second tooltip line
    // Called on the icon's thread whenever an icon or menu event was queued.
    std::function<void()> on_event;
};

class TrayIcon {
public:
    virtual ~TrayIcon() = default;

    // Replaces the menu shown by the panel (or by the icon's own popup).
    virtual Status set_menu(const TrayMenuModel& menu) = 0;
    // Takes every waiting event, oldest first.
    virtual std::vector<TrayIconEvent> take_icon_events() = 0;
    virtual std::vector<int32_t> take_menu_events() = 0;
    // Shows the current menu at the pointer, for panels that ask the item to show its own
    // menu. A chosen entry arrives later as a menu event. Does nothing without a display.
    virtual void show_popup_menu() = 0;
    // "StatusNotifierItem" or "XEmbed".
    virtual std::string_view backend_name() const = 0;
};

// Makes the icon on the calling thread. Fails when the desktop has neither a
// StatusNotifierWatcher nor an XEmbed system tray, or when the item cannot be registered.
Result<std::unique_ptr<TrayIcon>> create_tray_icon(TrayIconOptions options);

}  // namespace moxu::platform
