#include "ui/tray.h"

#include <glib.h>

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "clipboard/clipboard_analyzer.h"
#include "core/clipboard_item.h"
#include "core/diagnostic_files.h"
#include "core/log.h"
#include "core/panic.h"
#include "core/time_util.h"
#include "image/image_io.h"

namespace moxu::ui {
namespace {

using namespace std::chrono_literals;

constexpr auto kFastPollWindow = 200ms;
constexpr auto kIdleWait = 50ms;
// "Poll at once" as a short timer: the app loop pumps the context until nothing is ready, and an
// always-ready source would hold it there for the whole fast-poll window.
constexpr auto kPollDelay = 5ms;

// The notice's text: {0} to {3} are the capture, clipboard history, captures history and quit hotkeys.
constexpr std::string_view kNoTrayBody = "tray.no_tray_notice";

// The names smart actions have in the log.
std::string_view action_log_name(ActionKind kind) {
    switch (kind) {
        case ActionKind::OpenUrl: return "OpenInBrowser";
        case ActionKind::CopyDomain: return "CopyDomain";
        case ActionKind::OpenEmail: return "OpenEmail";
        case ActionKind::CopyUsername: return "CopyEmailUser";
        case ActionKind::CopyDigits: return "CopyDigitsOnly";
        case ActionKind::CopyHex: return "CopyHex";
        case ActionKind::CopyRgb: return "CopyRgb";
        case ActionKind::FormatJson: return "PrettyJson";
        case ActionKind::MinifyJson: return "MinifyJson";
        case ActionKind::Copy: return "CopyText";
    }
    return "CopyText";
}

std::string panic_message(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (const std::string& s) {
        return s;
    } catch (const char* s) {
        if (s != nullptr) return s;
    } catch (...) {
    }
    return "non-string panic payload";
}

void count(TrayState& state, std::string_view counter) {
    if (state.add_usage_counter) state.add_usage_counter(counter);
}

void send(TrayState& state, TrayCommand command) { send_tray_command(state.commands, std::move(command)); }

// Without an icon the user would not know the program runs, nor how to reach it.
void tell_user_no_tray(const std::function<Status(std::string_view, std::string_view)>& notify,
                       const LocalizationManager* localization, const TrayMenuDataLoader* loader) {
    if (!notify) return;
    HotkeySettings keys;
    if (loader != nullptr && *loader) {
        if (Result<TrayMenuData> data = (*loader)()) keys = data->hotkeys;
    }
    const std::string title = localization != nullptr ? localization->t("app.title") : "Moxu Notes Tray";
    const std::string body =
        localization != nullptr ? localization->t_args_ref(kNoTrayBody, {keys.screen_capture, keys.clipboard_history,
                                                                          keys.clipboard_images, keys.quit})
                                : std::string(kNoTrayBody);
    if (Status shown = notify(title, body); !shown) {
        LOG_WARN("Could not tell the user that the tray is missing: {}", shown.error().message());
    }
}

void rebuild(TrayState& state) {
    Result<TrayMenu> built =
        build_tray_menu(state.loader.get(), *state.localization, state.thumbnails, state.smart_actions, unix_now());
    if (built) {
        if (Status shown = state.icon->set_menu(built->model); !shown) built = fail(shown.error());
    }
    if (!built) {
        LOG_WARN("Failed to rebuild menu: {}", built.error().message());
        return;
    }
    state.menu = std::move(*built);
    ++state.rebuilds_done;
    LOG_DEBUG("Menu rebuilt with {} recent items, {} captures", state.menu.clipboard_entries.size(),
             state.menu.capture_entries.size());
}

void handle_icon_event(TrayState& state, const platform::TrayIconEvent& event) {
    using platform::TrayButtonState;
    using platform::TrayIconEvent;
    using platform::TrayMouseButton;
    if (event.kind != TrayIconEvent::Kind::click || event.state != TrayButtonState::released) return;
    if (event.button == TrayMouseButton::right) {
        state.icon->show_popup_menu(event);
    } else if (event.button == TrayMouseButton::left) {
        // Judged by when each click arrived, so clicks that wait for the same handler call are
        // still told apart.
        if (event.at - state.last_left_click >= state.left_click_debounce) {
            LOG_INFO("Left-click on tray icon - starting screen capture");
            state.last_left_click = event.at;
            send(state, TrayCommand(TrayCommand::Kind::ScreenCapture));
        }
    }
}

void handle_menu_event(TrayState& state, MenuId id) {
    LOG_INFO("Menu item clicked");
    LOG_INFO("Menu event ID: MenuId(\"{}\")", id);
    const FixedMenuItems& f = state.menu.fixed;
    struct Row {
        std::optional<MenuId> id;
        const char* log;
        TrayCommand::Kind kind;
    };
    const Row rows[] = {
        {f.connect, "Matched: Connect Device", TrayCommand::Kind::ConnectDevice},
        {f.disconnect, "Matched: Disconnect", TrayCommand::Kind::Disconnect},
        {f.select_area, "Matched: Screen Capture (Select Area)", TrayCommand::Kind::ScreenCapture},
        {f.full_screen, "Matched: Screen Capture (Full Screen)", TrayCommand::Kind::ScreenCaptureFullScreen},
        {f.clipboard_history, "Matched: Clipboard History", TrayCommand::Kind::ClipboardHistory},
        {f.captures_history, "Matched: Captures History", TrayCommand::Kind::CapturesHistory},
        {f.settings, "Matched: Settings", TrayCommand::Kind::Settings},
        {f.about, "Matched: About", TrayCommand::Kind::About},
        {f.quit, "Matched: Quit", TrayCommand::Kind::Quit},
        {f.automation_editor, "Matched: Automation Editor", TrayCommand::Kind::OpenAutomationEditor},
        {state.menu.unlock, "Matched: Unlock Tray", TrayCommand::Kind::UnlockTray},
        {state.menu.lock, "Matched: Lock Tray", TrayCommand::Kind::LockTray},
    };
    for (const Row& row : rows) {
        if (row.id && *row.id == id) {
            LOG_INFO("{}", row.log);
            send(state, TrayCommand(row.kind));
            return;
        }
    }
    for (const auto& [entry_id, text] : state.menu.clipboard_entries) {
        if (entry_id != id) continue;
        LOG_INFO("Matched: Recent Clipboard Item");
        if (!text) continue;
        LOG_INFO("Copying to clipboard: {} chars", utf8_length(*text));
        send(state, TrayCommand::copy_clipboard(*text));
        count(state, "clipboard_copy_from_tray");
        return;
    }
    for (const auto& [entry_id, capture_id] : state.menu.capture_entries) {
        if (entry_id != id) continue;
        LOG_INFO("Matched: Recent Capture Item");
        LOG_INFO("Opening capture for editing: {}", capture_id);
        send(state, TrayCommand::open_capture(capture_id));
        return;
    }
    for (const SmartActionEntry& action : state.smart_actions) {
        if (action.id != id) continue;
        LOG_INFO("Matched: Smart Clipboard Action {}", action_log_name(action.kind));
        count(state, "smart_action_uses");
        const std::string_view category = usage_category(action.kind);
        if (category != "plain") count(state, "smart_action_" + std::string(category));
        const ShellOpen opener = [&state](const std::string& target) {
            return state.open_target ? state.open_target(target) : Status(fail("nothing opens addresses"));
        };
        if (ClipboardAnalyzer::open_action(action.kind, action.text, opener)) return;
        if (auto text = ClipboardAnalyzer::transform(action.kind, action.text)) {
            send(state, TrayCommand::copy_clipboard(std::move(*text)));
        }
        return;
    }
    LOG_WARN("Unknown menu event: MenuId(\"{}\")", id);
}

// Pixel rows of the drawn icon: a blue gradient, a white page, three grey lines.
void paint_fallback_icon(RgbaImage& image) {
    for (uint32_t y = 0; y < 32; ++y) {
        const float t = static_cast<float>(y) * 0.03125f;
        const auto channel = [t](float top, float bottom) {
            return static_cast<uint8_t>(std::clamp((1.0f - t) * top + t * bottom, 0.0f, 255.0f));
        };
        const uint8_t rgba[4] = {channel(52, 41), channel(152, 128), channel(219, 185), 255};
        for (uint32_t x = 0; x < 32; ++x) std::copy_n(rgba, 4, image.pixel(x, y));
    }
    for (uint32_t y = 3; y <= 27; ++y) {
        for (uint32_t x = 6; x <= 24; ++x) std::fill_n(image.pixel(x, y), 4, uint8_t{255});
    }
    for (const uint32_t y : {8u, 14u, 20u}) {
        for (uint32_t x = 9; x <= 21; ++x) {
            const uint8_t grey[4] = {150, 150, 150, 255};
            std::copy_n(grey, 4, image.pixel(x, y));
        }
    }
}

}  // namespace

void handle_tray_event(TrayState& state, WakeUp& wake) {
    const Clock::time_point now = Clock::now();
    const std::vector<platform::TrayIconEvent> icon_events = state.icon->take_icon_events();
    const std::vector<MenuId> menu_events = state.icon->take_menu_events();

    // A new menu never replaces the one the user has open or has just clicked in: its entries
    // would no longer match. The requests wait for the next call.
    if (!state.icon->popup_menu_open() && menu_events.empty()) {
        const bool requested = take_all_rebuild_requests(state.rebuilds);
        // A switch of the interface language shows at once, whoever made it.
        if (requested || state.menu.language != state.localization->current_language()) rebuild(state);
    }

    size_t handled = 0;
    for (const platform::TrayIconEvent& event : icon_events) {
        handle_icon_event(state, event);
        ++handled;
    }
    for (const MenuId id : menu_events) {
        handle_menu_event(state, id);
        ++handled;
    }

    if (handled > 0) state.fast_poll_until = now + kFastPollWindow;
    if (state.fast_poll_until && now < *state.fast_poll_until) {
        wake = {true, now};
    } else {
        state.fast_poll_until.reset();
        wake = {false, now + kIdleWait};
    }
}

// ---------------------------------------------------------------------------------------------

Tray::~Tray() {
    for (const unsigned int id : {source_id_, notice_source_id_}) {
        if (id == 0) continue;
        if (GSource* source = g_main_context_find_source_by_id(context_, id)) g_source_destroy(source);
    }
    state_.reset();
    if (context_ != nullptr) g_main_context_unref(context_);
}

void Tray::arm(std::chrono::milliseconds delay) {
    if (source_id_ != 0) {
        if (GSource* source = g_main_context_find_source_by_id(context_, source_id_)) g_source_destroy(source);
        source_id_ = 0;
    }
    GSource* source = g_timeout_source_new(static_cast<guint>(std::max<int64_t>(0, delay.count())));
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            auto* self = static_cast<Tray*>(data);
            self->source_id_ = 0;
            self->immediate_ = false;
            self->run_handler();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
    source_id_ = g_source_attach(source, context_);
    g_source_unref(source);
}

void Tray::on_icon_event() {
    // Every event the icon delivers gets a handler call, as soon as the context runs.
    if (immediate_ || !state_) return;
    immediate_ = true;
    arm(0ms);
}

void Tray::on_shown(std::string_view backend) {
    if (backend.empty()) {
        LOG_WARN("Tray icon is no longer shown: its panel went away; it comes back when a panel appears");
        return;
    }
    ever_shown_ = true;
    LOG_INFO("Tray icon shown through {}", backend);
}

void Tray::tell_no_tray() {
    notice_source_id_ = 0;
    if (ever_shown_ || !state_) return;
    LOG_WARN("No system tray shows the tray icon yet (no StatusNotifierWatcher on the session bus, no XEmbed tray "
             "on the display); it appears when one starts");
    tell_user_no_tray(notify_, state_->localization.get(), state_->loader.get());
}

void Tray::run_handler() {
    if (!state_) return;
    WakeUp wake;
    try {
        handle_tray_event(*state_, wake);
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        write_panic_log(error);
        const std::string message = panic_message(error);
        LOG_ERROR("Event loop thread panicked: {}", message);
        write_tray_thread_error_log("panic: " + message);
        // Releasing the state removes the icon and drops both channel ends.
        state_.reset();
        return;
    }
    const auto delay = wake.poll ? std::chrono::milliseconds(kPollDelay)
                                 : std::chrono::duration_cast<std::chrono::milliseconds>(wake.wait_until - Clock::now());
    arm(std::max(delay, std::chrono::milliseconds(0)));
}

Result<std::unique_ptr<Tray>> tray_thread_main(TrayInputs inputs) {
    LOG_INFO("Tray event loop starting");
    if (!inputs.main_context_served) {
        // The icon would be exported but never answer, and never register with a panel.
        return fail(Error("GTK is not running, so nothing serves the tray icon").context("Failed to create tray icon"));
    }
    std::unique_ptr<Tray> tray(new Tray());
    tray->context_ = g_main_context_ref_thread_default();
    tray->notify_ = std::move(inputs.notify);

    std::vector<RgbaImage> icon_images = tray_icon_images();

    LOG_INFO("Building initial tray menu...");
    auto state = std::make_unique<TrayState>(std::move(inputs.commands), std::move(inputs.rebuilds));
    state->localization = std::move(inputs.localization);
    state->loader = std::move(inputs.loader);
    state->add_usage_counter = std::move(inputs.add_usage_counter);
    state->open_target = std::move(inputs.open_target);
    MOXU_TRY_ASSIGN(state->menu, build_tray_menu(state->loader.get(), *state->localization, state->thumbnails,
                                                 state->smart_actions, unix_now()));
    LOG_INFO("Tray menu built");

    platform::TrayIconOptions options;
    options.icons = std::move(icon_images);
    options.title = state->localization->t("app.title");
    options.description = state->localization->t("tray.tooltip");
    Tray* raw = tray.get();
    options.on_event = [raw] { raw->on_icon_event(); };
    options.on_shown = [raw](std::string_view backend) { raw->on_shown(backend); };
    Result<std::unique_ptr<platform::TrayIcon>> icon = platform::create_tray_icon(std::move(options));
    if (!icon) return fail(icon.error().context("Failed to create tray icon"));
    state->icon = std::move(*icon);
    MOXU_TRY(state->icon->set_menu(state->menu.model));
    LOG_INFO("Tray icon created, starting event loop...");

    state->last_left_click = Clock::now() - std::chrono::seconds(10);
    tray->state_ = std::move(state);
    tray->arm(0ms);
    GSource* notice = g_timeout_source_new(static_cast<guint>(std::max<int64_t>(0, inputs.no_tray_notice_after.count())));
    g_source_set_callback(
        notice,
        [](gpointer data) -> gboolean {
            static_cast<Tray*>(data)->tell_no_tray();
            return G_SOURCE_REMOVE;
        },
        raw, nullptr);
    tray->notice_source_id_ = g_source_attach(notice, tray->context_);
    g_source_unref(notice);
    return tray;
}

std::unique_ptr<Tray> run_tray_thread(TrayInputs inputs) {
    const auto notify = inputs.notify;
    const auto localization = inputs.localization;
    const auto loader = inputs.loader;
    std::string failure;
    try {
        Result<std::unique_ptr<Tray>> tray = tray_thread_main(std::move(inputs));
        if (tray) return std::move(*tray);
        LOG_ERROR("Event loop thread failed: {}", tray.error().message());
        write_tray_thread_error_log(tray.error().message());
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        write_panic_log(error);
        const std::string message = panic_message(error);
        LOG_ERROR("Event loop thread panicked: {}", message);
        write_tray_thread_error_log("panic: " + message);
    }
    tell_user_no_tray(notify, localization.get(), loader.get());
    return nullptr;
}

void write_tray_thread_error_log(std::string_view failure) {
    write_diagnostic_file("tray-thread-error.log", "Tray event loop thread failed: " + std::string(failure) + "\n");
}

std::vector<RgbaImage> tray_icon_images() {
    const std::span<const uint8_t> main_artwork = tray_artwork("tray_icon.png");
    std::vector<RgbaImage> images{load_tray_icon_image(main_artwork)};
    // Damaged artwork: the drawn page alone, at its one size.
    if (Result<RgbaImage> usable = image_io::decode(main_artwork); !usable || usable->empty()) return images;
    for (const int size : {16, 22, 24, 48, 64}) {
        const std::span<const uint8_t> png = tray_artwork(fmt::format("tray_icon_{}.png", size));
        Result<RgbaImage> decoded = image_io::decode(png);
        if (decoded && decoded->width == uint32_t(size) && decoded->height == uint32_t(size)) {
            images.push_back(std::move(*decoded));
        } else {
            LOG_WARN("Tray icon artwork of {} pixels is missing; panels of that size scale another", size);
        }
    }
    return images;
}

RgbaImage generated_tray_icon() {
    RgbaImage image(32, 32);
    paint_fallback_icon(image);
    return image;
}

RgbaImage load_tray_icon_image(std::span<const uint8_t> png) {
    Result<RgbaImage> decoded = image_io::decode(png);
    if (decoded && !decoded->empty()) {
        LOG_INFO("Using custom tray icon from assets/tray_icon.png");
        return std::move(*decoded);
    }
    LOG_WARN("Custom icon failed to load, using generated icon");
    return generated_tray_icon();
}

asio::awaitable<void> update_tray_connection_state(bool connected) {
    LOG_DEBUG("Connection state changed: {}", connected);
    LOG_DEBUG("{}", connected ? "Device connected" : "Device disconnected");
    co_return;
}

}  // namespace moxu::ui
