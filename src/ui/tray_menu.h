#pragma once

// The tray icon's popup menu: the data it is built from (read fresh for every build), and the
// builder that turns it into the menu the platform shows, with the identifiers the click
// handler matches against.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "clipboard/clipboard_analyzer.h"
#include "core/result.h"
#include "core/rgba_image.h"
#include "database/captures_repository.h"
#include "database/clipboard_repo.h"
#include "database/settings_repository.h"
#include "database/user_settings.h"
#include "localization/localization_manager.h"
#include "platform/tray_icon.h"

namespace moxu::ui {

struct ClipboardMenuEntry {
    std::string preview;
    std::string source;
    std::optional<std::string> text;
};

struct CaptureMenuEntry {
    std::string id;
    std::optional<std::string> file_path;
    std::optional<std::vector<uint8_t>> thumbnail;
    int64_t timestamp = 0;  // Unix seconds
    int64_t size_bytes = 0;
    int32_t width = 0;
    int32_t height = 0;
};

struct TrayMenuData {
    std::vector<ClipboardMenuEntry> clipboard_entries;  // newest first
    std::vector<CaptureMenuEntry> capture_entries;      // newest first
    SmartDetectFlags flags;
    ThumbnailSize thumbnail_size = ThumbnailSize::Small;
    bool lock_enabled = false;
    bool locked = false;
    // The shortcuts named beside the capture and history entries: the configured ones.
    HotkeySettings hotkeys;
};

using TrayMenuDataLoader = std::function<Result<TrayMenuData>()>;

// Reads settings, recent clipboard entries, recent captures and the lock state. Unreadable
// settings give their defaults (5 entries, 10 captures, small thumbnails, every detection on);
// a failing clipboard or captures query is the loader's error. `tray_unlocked` tells whether
// the lock was opened in this run.
Result<TrayMenuData> load_tray_menu_data(const database::ClipboardRepository& clipboard,
                                         const database::CapturesRepository& captures,
                                         const database::SettingsRepository& settings,
                                         const std::function<bool()>& tray_unlocked);
TrayMenuDataLoader make_tray_menu_data_loader(database::ClipboardRepository clipboard,
                                              database::CapturesRepository captures,
                                              database::SettingsRepository settings,
                                              std::function<bool()> tray_unlocked);

// Menu identifiers come from one process-wide counter, so every build makes new ones and a
// click on an entry of a replaced menu matches nothing.
using MenuId = int32_t;
MenuId next_menu_id();

struct FixedMenuItems {
    MenuId connect = 0;
    MenuId disconnect = 0;
    MenuId select_area = 0;
    MenuId full_screen = 0;
    MenuId clipboard_history = 0;
    MenuId captures_history = 0;
    MenuId settings = 0;
    MenuId about = 0;
    MenuId quit = 0;
    MenuId automation_editor = 0;
};

struct TrayMenu {
    platform::TrayMenuModel model;
    // The interface language its texts were looked up in.
    Language language = Language::English;
    FixedMenuItems fixed;
    std::optional<MenuId> unlock;
    std::optional<MenuId> lock;
    std::vector<std::pair<MenuId, std::optional<std::string>>> clipboard_entries;
    std::vector<std::pair<MenuId, std::string>> capture_entries;  // capture id
};

struct SmartActionEntry {
    MenuId id = 0;
    ActionKind kind = ActionKind::Copy;
    std::string text;
};

// Scaled capture pictures by (capture id, box width), kept across builds for the captures the
// menu still shows, so a rebuild neither decodes nor rescales nor re-encodes them.
struct ThumbnailKey {
    std::string capture_id;
    uint32_t width = 0;
    bool operator==(const ThumbnailKey&) const = default;
};
struct ThumbnailKeyHash {
    size_t operator()(const ThumbnailKey& k) const {
        return std::hash<std::string>{}(k.capture_id) ^ (std::hash<uint32_t>{}(k.width) << 1);
    }
};
using ThumbnailCache =
    std::unordered_map<ThumbnailKey, std::shared_ptr<const platform::MenuPicture>, ThumbnailKeyHash>;

// Builds the menu from the loader's data (its defaults when there is no loader or it fails).
// Refills `smart_actions` and prunes `thumbnails` to the captures shown. `now_unix` dates the
// capture ages.
Result<TrayMenu> build_tray_menu(const TrayMenuDataLoader* loader, const LocalizationManager& localization,
                                 ThumbnailCache& thumbnails, std::vector<SmartActionEntry>& smart_actions,
                                 int64_t now_unix);

// A 16 x 16 menu picture from PNG bytes; none when they do not decode.
std::shared_ptr<const platform::MenuPicture> menu_icon_from_png(std::span<const uint8_t> png);
// The picture's pixels as an exported picture (PNG bytes beside the pixels); none when encoding fails.
std::shared_ptr<const platform::MenuPicture> menu_picture_from_rgba(RgbaImage image);

// The clipboard entry's label: the preview when it has fewer than 41 characters, else its
// first 37 and "...".
std::string clipboard_menu_label(std::string_view preview);
// "1920x1080 - 1205 KB - 2h ago". A time in the future counts as "0s ago".
std::string capture_menu_label(const CaptureMenuEntry& capture, int64_t now_unix);
// The box a thumbnail fills: 48 x 48, 96 x 96 or 192 x 96.
std::pair<uint32_t, uint32_t> thumbnail_box(ThumbnailSize size);
// Scaled to cover the box (aspect kept, Lanczos-3), then the middle cut out at the box's size.
RgbaImage cover_thumbnail(const RgbaImage& image, uint32_t box_width, uint32_t box_height);

// The tray and menu artwork built into the program, by file name ("tray_icon.png", "gear.png").
std::span<const uint8_t> tray_artwork(std::string_view name);

}  // namespace moxu::ui
