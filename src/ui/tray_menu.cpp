#include "ui/tray_menu.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "core/clipboard_item.h"
#include "core/log.h"
#include "image/image_io.h"
#include "image/image_resample.h"
#include "moxu_embedded/tray_artwork.h"

namespace moxu::ui {
namespace {

constexpr size_t kLabelChars = 40;
constexpr size_t kShortenedChars = 37;
constexpr uint32_t kMenuIconSide = 16;

TrayMenuData default_data() {
    TrayMenuData data;
    data.flags = SmartDetectFlags{};
    return data;
}

std::string_view kind_emoji(ContentKind kind) {
    switch (kind) {
        case ContentKind::Url: return "🌐";
        case ContentKind::Email: return "✉️";
        case ContentKind::Phone: return "📞";
        case ContentKind::Color: return "🎨";
        case ContentKind::Code: return "💻";
        case ContentKind::NationalId: return "🪪";
        case ContentKind::Json: return "{ }";
        case ContentKind::Plain: return "";
    }
    return "";
}

// The artwork never changes while the program runs, so it is decoded and scaled once.
struct MenuArtwork {
    std::shared_ptr<const platform::MenuPicture> padlock, robot, text_card, four_squares, arrow_right, red_cross,
        square_in_square, four_corners, clipboard, overlapping_squares, camera, gear, magnifier, door_exit;
};

const MenuArtwork& menu_artwork() {
    static const MenuArtwork artwork = [] {
        auto icon = [](std::string_view name) { return menu_icon_from_png(tray_artwork(name)); };
        return MenuArtwork{icon("padlock.png"),          icon("robot.png"),          icon("text_card.png"),
                           icon("four_squares.png"),     icon("arrow_right.png"),    icon("red_cross.png"),
                           icon("square_in_square.png"), icon("four_corners.png"),   icon("clipboard.png"),
                           icon("overlapping_squares.png"), icon("camera.png"),     icon("gear.png"),
                           icon("magnifier.png"),        icon("door_exit.png")};
    }();
    return artwork;
}

platform::TrayMenuNode item(MenuId id, std::string label, std::shared_ptr<const platform::MenuPicture> picture,
                            bool enabled = true) {
    platform::TrayMenuNode node;
    node.id = id;
    node.label = std::move(label);
    node.picture = std::move(picture);
    node.enabled = enabled;
    return node;
}

platform::TrayMenuNode separator() {
    platform::TrayMenuNode node;
    node.kind = platform::TrayMenuNode::Kind::separator;
    node.id = next_menu_id();
    return node;
}

platform::TrayMenuNode submenu(std::string label, std::shared_ptr<const platform::MenuPicture> picture = nullptr) {
    platform::TrayMenuNode node = item(next_menu_id(), std::move(label), std::move(picture));
    node.kind = platform::TrayMenuNode::Kind::submenu;
    return node;
}

std::string with_shortcut(std::string label, const std::string& shortcut) {
    if (!shortcut.empty()) label += " (" + shortcut + ")";
    return label;
}

std::string debug_optional(const std::optional<std::string>& value) {
    return value ? fmt::format("Some({:?})", *value) : std::string("None");
}

std::shared_ptr<const platform::MenuPicture> capture_thumbnail(const CaptureMenuEntry& capture, uint32_t box_width,
                                                               uint32_t box_height, ThumbnailCache& cache) {
    const ThumbnailKey key{capture.id, box_width};
    if (auto found = cache.find(key); found != cache.end()) return found->second;
    Result<RgbaImage> image = fail("no picture");
    if (capture.thumbnail) {
        image = image_io::decode(*capture.thumbnail);
        if (!image) return nullptr;
    } else if (capture.file_path) {
        image = image_io::load(*capture.file_path);
        if (!image) {
            LOG_WARN("Failed to load image {}: {}", *capture.file_path, image.error().message());
            return nullptr;
        }
    } else {
        return nullptr;
    }
    auto picture = menu_picture_from_rgba(cover_thumbnail(*image, box_width, box_height));
    if (picture) cache.emplace(key, picture);
    return picture;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

Result<TrayMenuData> load_tray_menu_data(const database::ClipboardRepository& clipboard,
                                         const database::CapturesRepository& captures,
                                         const database::SettingsRepository& settings,
                                         const std::function<bool()>& tray_unlocked) {
    TrayMenuData data = default_data();
    uint64_t clipboard_limit = 5;
    uint64_t capture_limit = 10;
    if (Result<UserSettings> loaded = settings.load_user_settings()) {
        clipboard_limit = loaded->clipboard_menu_max_items;
        capture_limit = loaded->capture_max_in_menu;
        data.thumbnail_size = loaded->capture_thumbnail_size;
        data.flags = SmartDetectFlags{loaded->clipboard_smart_enabled,
                                      loaded->clipboard_smart_detect_urls,
                                      loaded->clipboard_smart_detect_emails,
                                      loaded->clipboard_smart_detect_phones,
                                      loaded->clipboard_smart_detect_colors,
                                      loaded->clipboard_smart_detect_codes,
                                      loaded->clipboard_smart_detect_national_id,
                                      loaded->clipboard_smart_detect_json};
        data.hotkeys = loaded->hotkey_settings;
    }

    MOXU_TRY_ASSIGN(auto rows, clipboard.list_recent_unpinned(clipboard_limit));
    for (auto& [row_id, entry] : rows) {
        data.clipboard_entries.push_back({std::move(entry.preview), std::move(entry.source),
                                          std::move(entry.text_content)});
    }
    MOXU_TRY_ASSIGN(auto records, captures.list_recent(capture_limit));
    for (auto& record : records) {
        data.capture_entries.push_back({std::move(record.id), std::move(record.file_path),
                                        std::move(record.thumbnail_data), record.timestamp, record.size_bytes,
                                        record.width, record.height});
    }

    // Unreadable lock settings count as locked: a read error must not open the history.
    auto hash = settings.get("security.tray_password_hash");
    auto enabled = settings.get("security.tray_password_enabled");
    if (!hash || !enabled) {
        data.lock_enabled = true;
        data.locked = true;
    } else {
        data.lock_enabled = hash->has_value() && !(*hash)->empty() && *enabled == std::optional<std::string>("true");
        data.locked = data.lock_enabled && !(tray_unlocked && tray_unlocked());
    }
    return data;
}

TrayMenuDataLoader make_tray_menu_data_loader(database::ClipboardRepository clipboard,
                                              database::CapturesRepository captures,
                                              database::SettingsRepository settings,
                                              std::function<bool()> tray_unlocked) {
    return [clipboard = std::move(clipboard), captures = std::move(captures), settings = std::move(settings),
            tray_unlocked = std::move(tray_unlocked)] {
        return load_tray_menu_data(clipboard, captures, settings, tray_unlocked);
    };
}

MenuId next_menu_id() {
    static std::atomic<MenuId> counter{0};
    return ++counter;
}

std::string clipboard_menu_label(std::string_view preview) {
    if (utf8_length(preview) <= kLabelChars) return std::string(preview);
    return std::string(utf8_prefix(preview, kShortenedChars)) + "...";
}

std::string capture_menu_label(const CaptureMenuEntry& capture, int64_t now_unix) {
    // A clock set back after the capture would show a negative age.
    const int64_t d = std::max<int64_t>(0, now_unix - capture.timestamp);
    std::string age;
    if (d < 60) age = fmt::format("{}s ago", d);
    else if (d < 3600) age = fmt::format("{}m ago", d / 60);
    else if (d < 86400) age = fmt::format("{}h ago", d / 3600);
    else age = fmt::format("{}d ago", d / 86400);
    return fmt::format("{}x{} - {} KB - {}", capture.width, capture.height, capture.size_bytes / 1024, age);
}

std::pair<uint32_t, uint32_t> thumbnail_box(ThumbnailSize size) {
    switch (size) {
        case ThumbnailSize::Small: return {48, 48};
        case ThumbnailSize::Medium: return {96, 96};
        case ThumbnailSize::Large: return {192, 96};
    }
    return {48, 48};
}

RgbaImage cover_thumbnail(const RgbaImage& image, uint32_t box_width, uint32_t box_height) {
    if (image.empty() || box_width == 0 || box_height == 0) return {};
    const double scale = std::max(double(box_width) / image.width, double(box_height) / image.height);
    const auto scaled_w = std::max<uint32_t>(box_width, static_cast<uint32_t>(std::lround(image.width * scale)));
    const auto scaled_h = std::max<uint32_t>(box_height, static_cast<uint32_t>(std::lround(image.height * scale)));
    const RgbaImage scaled = image_resample::resize(image, scaled_w, scaled_h, image_resample::Filter::lanczos3);
    const uint32_t x0 = (scaled_w - box_width) / 2;
    const uint32_t y0 = (scaled_h - box_height) / 2;
    RgbaImage out(box_width, box_height);
    for (uint32_t y = 0; y < box_height; ++y) {
        std::copy_n(scaled.pixel(x0, y0 + y), size_t(box_width) * 4, out.pixel(0, y));
    }
    return out;
}

std::shared_ptr<const platform::MenuPicture> menu_picture_from_rgba(RgbaImage image) {
    if (image.empty()) return nullptr;
    Result<std::vector<uint8_t>> png = image_io::encode_png(image);
    if (!png) return nullptr;
    return std::make_shared<const platform::MenuPicture>(platform::MenuPicture{std::move(image), std::move(*png)});
}

std::shared_ptr<const platform::MenuPicture> menu_icon_from_png(std::span<const uint8_t> png) {
    Result<RgbaImage> image = image_io::decode(png);
    if (!image) return nullptr;
    return menu_picture_from_rgba(
        image_resample::resize(*image, kMenuIconSide, kMenuIconSide, image_resample::Filter::triangle));
}

std::span<const uint8_t> tray_artwork(std::string_view name) {
    const embedded::Resource* resource = embedded::find_tray_artwork(name);
    if (resource == nullptr) return {};
    return {resource->data, resource->size};
}

Result<TrayMenu> build_tray_menu(const TrayMenuDataLoader* loader, const LocalizationManager& localization,
                                 ThumbnailCache& thumbnails, std::vector<SmartActionEntry>& smart_actions,
                                 int64_t now_unix) {
    TrayMenuData data = default_data();
    if (loader == nullptr || !*loader) {
        LOG_WARN("Failed to load tray menu data, using defaults: {}", "no menu data loader");
    } else if (Result<TrayMenuData> loaded = (*loader)()) {
        data = std::move(*loaded);
    } else {
        LOG_WARN("Failed to load tray menu data, using defaults: {}", loaded.error().message());
    }

    const MenuArtwork& art = menu_artwork();
    const auto t = [&](std::string_view key) { return localization.t(key); };
    TrayMenu menu;
    menu.language = localization.current_language();
    auto& items = menu.model.items;
    smart_actions.clear();
    std::erase_if(thumbnails, [&](const auto& entry) {
        return std::none_of(data.capture_entries.begin(), data.capture_entries.end(),
                            [&](const CaptureMenuEntry& c) { return c.id == entry.first.capture_id; });
    });
    const auto [box_width, box_height] = thumbnail_box(data.thumbnail_size);

    if (data.locked) {
        menu.unlock = next_menu_id();
        items.push_back(item(*menu.unlock, t("tray.unlock_history"), art.padlock));
        items.push_back(separator());
    } else {
        if (!data.clipboard_entries.empty()) {
            items.push_back(item(next_menu_id(), t("tray.recent_clipboards") + ":", nullptr, false));
            for (ClipboardMenuEntry& entry : data.clipboard_entries) {
                const auto& picture = entry.source == "Android" ? art.robot
                                      : entry.source == "OCR"   ? art.text_card
                                                                : art.four_squares;
                const MenuId id = next_menu_id();
                items.push_back(item(id, clipboard_menu_label(entry.preview), picture));
                if (data.flags.enabled && entry.text) {
                    const ClipboardAnalysis analysis = ClipboardAnalyzer::analyze(*entry.text, data.flags);
                    if (analysis.kind != ContentKind::Plain) {
                        platform::TrayMenuNode actions =
                            submenu("  " + std::string(kind_emoji(analysis.kind)) + " →");
                        for (const SmartAction& action : analysis.actions) {
                            if (action.kind == ActionKind::Copy) continue;
                            const MenuId action_id = next_menu_id();
                            actions.children.push_back(item(action_id, action.label, nullptr));
                            smart_actions.push_back({action_id, action.kind, *entry.text});
                        }
                        items.push_back(std::move(actions));
                    }
                }
                menu.clipboard_entries.emplace_back(id, std::move(entry.text));
            }
            items.push_back(separator());
        }

        if (!data.capture_entries.empty()) {
            platform::TrayMenuNode captures = submenu(t("tray.recent_captures"));
            size_t applied = 0;
            for (size_t i = 0; i < data.capture_entries.size(); ++i) {
                const CaptureMenuEntry& capture = data.capture_entries[i];
                const MenuId id = next_menu_id();
                auto picture = capture_thumbnail(capture, box_width, box_height, thumbnails);
                if (picture) {
                    ++applied;
                    LOG_DEBUG("Thumbnail queued pos {} ({}x{}px)", i, picture->pixels.width, picture->pixels.height);
                } else {
                    LOG_DEBUG("No thumbnail for capture at pos {} (has_db_thumb={}, file_path={})", i,
                              capture.thumbnail.has_value(), debug_optional(capture.file_path));
                }
                captures.children.push_back(item(id, capture_menu_label(capture, now_unix), std::move(picture)));
                menu.capture_entries.emplace_back(id, capture.id);
            }
            if (applied > 0) LOG_DEBUG("Applied {} thumbnails to captures submenu (hmenu)", applied);
            items.push_back(std::move(captures));
            items.push_back(separator());
        }

        if (data.lock_enabled) {
            menu.lock = next_menu_id();
            items.push_back(item(*menu.lock, t("tray.lock"), art.padlock));
            items.push_back(separator());
        }
    }

    FixedMenuItems& fixed = menu.fixed;
    fixed.connect = next_menu_id();
    items.push_back(item(fixed.connect, t("connection.connect_device"), art.arrow_right));
    fixed.disconnect = next_menu_id();
    items.push_back(item(fixed.disconnect, t("tray.disconnect"), art.red_cross, false));
    items.push_back(separator());

    platform::TrayMenuNode capture_menu = submenu(t("tray.new_capture"), art.camera);
    fixed.select_area = next_menu_id();
    capture_menu.children.push_back(
        item(fixed.select_area, with_shortcut(t("tray.select_area"), data.hotkeys.screen_capture), art.square_in_square));
    fixed.full_screen = next_menu_id();
    capture_menu.children.push_back(item(fixed.full_screen, t("tray.full_screen"), art.four_corners));
    items.push_back(std::move(capture_menu));

    fixed.clipboard_history = next_menu_id();
    items.push_back(item(fixed.clipboard_history,
                         with_shortcut(t("clipboard_history.title"), data.hotkeys.clipboard_history), art.clipboard));
    fixed.captures_history = next_menu_id();
    items.push_back(item(fixed.captures_history,
                         with_shortcut(t("tray.captures_history"), data.hotkeys.clipboard_images),
                         art.overlapping_squares));
    items.push_back(separator());
    fixed.automation_editor = next_menu_id();
    items.push_back(item(fixed.automation_editor, "✏  Automation Script Editor", nullptr));
    fixed.settings = next_menu_id();
    items.push_back(item(fixed.settings, t("app.settings"), art.gear));
    items.push_back(separator());
    fixed.about = next_menu_id();
    items.push_back(item(fixed.about, t("app.about"), art.magnifier));
    fixed.quit = next_menu_id();
    items.push_back(item(fixed.quit, t("app.exit"), art.door_exit));
    return menu;
}

}  // namespace moxu::ui
