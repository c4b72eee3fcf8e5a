// The command handler and the local input poll against a real settings database, with stand-ins
// for the windows, the overlay, recognition and the user's answers.

#include "app/command_handler.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/command_fakes.h"
#include "app/local_input_poll.h"
#include "core/log.h"
#include "core/runtime.h"
#include "database/captures_repository.h"
#include "database/repository_fixture.h"
#include "database/settings_repository.h"
#include "image/image_io.h"
#include "localization/localization_manager.h"
#include "security/password_lock.h"
#include "support/fakes/fake_global_hotkeys.h"
#include "utils/data_folders.h"

namespace moxu::app {
namespace {

using Kind = TrayCommand::Kind;
using log::Level;

RgbaImage small_image(uint32_t w = 4, uint32_t h = 3) {
    RgbaImage image(w, h);
    for (size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = uint8_t(i * 7);
    return image;
}

class CommandHandlerTest : public test::RepositoryTest {
protected:
    void SetUp() override {
        RepositoryTest::SetUp();
        settings_ = std::make_shared<database::SettingsRepository>(connection_);
        captures_ = std::make_shared<database::CapturesRepository>(connection_);
        auto l = LocalizationManager::create(Language::English);
        ASSERT_TRUE(l);
        auto [rebuild_tx, rebuild_rx] = make_rebuild_channel();
        rebuild_rx_ = std::make_unique<RebuildReceiver>(std::move(rebuild_rx));
        windows_ = std::make_shared<test::FakeWindows>(calls_);
        overlay_ = std::make_shared<test::FakeOverlay>(calls_);
        text_ = std::make_shared<test::FakeText>(calls_);
        user_ = std::make_shared<test::FakeInteraction>(calls_);
        services_ = std::make_unique<CommandServices>(CommandServices{
            settings_, captures_, *l, std::move(rebuild_tx), windows_, overlay_, text_, user_, 50, true});
        TRAY_UNLOCKED = false;
        log_.clear();
    }
    void TearDown() override { TRAY_UNLOCKED = false; }

    bool run(TrayCommand command) { return runtime_.block_on(handle_menu_action(std::move(command), *services_)); }
    bool run(Kind kind) { return run(TrayCommand(kind)); }
    void put(std::string_view key, std::string_view value) { ASSERT_TRUE(settings_->set(key, value)); }
    void lock_with(std::string_view password) {
        auto hash = hash_password(password);
        ASSERT_TRUE(hash);
        put(kTrayPasswordHashKey, *hash);
    }
    bool rebuilt() { return take_all_rebuild_requests(*rebuild_rx_); }
    bool logged(Level level, std::string_view text) { return log_.count(level, text) == 1; }

    Runtime runtime_{1, 1};
    std::shared_ptr<database::SettingsRepository> settings_;
    std::shared_ptr<database::CapturesRepository> captures_;
    test::CallLog calls_;
    std::shared_ptr<test::FakeWindows> windows_;
    std::shared_ptr<test::FakeOverlay> overlay_;
    std::shared_ptr<test::FakeText> text_;
    std::shared_ptr<test::FakeInteraction> user_;
    std::unique_ptr<RebuildReceiver> rebuild_rx_;
    std::unique_ptr<CommandServices> services_;
    log::Capture log_;
};

TEST_F(CommandHandlerTest, EachPlainCommandDoesItsOneThing) {
    struct Case {
        Kind kind;
        std::vector<std::string> calls;
        std::vector<std::string> info_lines;
        std::vector<std::string> notifications;
        bool rebuild;
    };
    const Case cases[] = {
        {Kind::ConnectDevice,
         {"connection(disconnected)"},
         {"📱 [MAIN] Opening connection window...", "✅ [MAIN] Connection window opened successfully"},
         {},
         false},
        {Kind::Disconnect,
         {},
         {"🔌 [MAIN] Disconnect requested"},
         {"Disconnect / Please disconnect from your Android device\nvia the Moxu Notes app"},
         false},
        {Kind::ClipboardHistory, {"clipboard_window"}, {"📋 [MAIN] Opening clipboard history..."}, {}, false},
        {Kind::CapturesHistory, {"captures_window(20)"}, {"🖼️  [MAIN] Opening captures history..."}, {}, false},
        {Kind::Settings,
         {"settings_window"},
         {"⚙️  [MAIN] Opening Settings...", "🔄 Rebuilding menu after settings change..."},
         {},
         true},
        {Kind::About, {"about"}, {"ℹ️ [MAIN] Showing about dialog..."}, {}, false},
        {Kind::LockTray, {}, {"🔒 [MAIN] Locking tray"}, {}, true},
        {Kind::OpenAutomationEditor, {"automation_editor"}, {"✏ Opening Automation Script Editor from tray"}, {}, false},
        {Kind::UnlockTray, {}, {"🔒 [MAIN] Unlock tray requested"}, {}, false},  // no password: no prompt
    };
    for (const Case& c : cases) {
        calls_.calls.clear();
        user_->notifications.clear();
        log_.clear();
        EXPECT_FALSE(run(c.kind)) << tray_command_name(c.kind);
        EXPECT_EQ(calls_.calls, c.calls) << tray_command_name(c.kind);
        for (const auto& line : c.info_lines) EXPECT_TRUE(logged(Level::info, line)) << line;
        EXPECT_EQ(user_->notifications, c.notifications) << tray_command_name(c.kind);
        EXPECT_EQ(rebuilt(), c.rebuild) << tray_command_name(c.kind);
    }
}

TEST_F(CommandHandlerTest, ConnectionWindowGetsTheLinkStateAndItsFailureIsAWarning) {
    text_->connected = true;
    windows_->connection_error = "GTK not initialized";
    EXPECT_FALSE(run(Kind::ConnectDevice));
    EXPECT_TRUE(calls_.has("connection(connected)"));
    EXPECT_TRUE(logged(Level::warn, "⚠️ Failed to open connection window: GTK not initialized"));
    EXPECT_FALSE(log_.contains("opened successfully"));
}

TEST_F(CommandHandlerTest, QuitAsksUnlessConfirmationIsExactlyOff) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> rows;
        bool asks;
        bool answer_yes;
        bool quits;
    };
    const Case cases[] = {
        {{}, true, false, false},
        {{}, true, true, true},
        {{{"confirm.exit_app", "False"}}, true, false, false},
        {{{"confirm.exit_app", "false"}}, false, false, true},
        {{{"confirm.disable_all", "true"}}, false, false, true},
        {{{"confirm.disable_all", "TRUE"}}, true, false, false},
    };
    for (const Case& c : cases) {
        exec("DELETE FROM settings");
        for (const auto& [k, v] : c.rows) put(k, v);
        calls_.calls.clear();
        user_->yes = c.answer_yes;
        EXPECT_EQ(run(Kind::Quit), c.quits);
        EXPECT_EQ(calls_.has("ask(Exit Application: Exit Moxu Notes Tray?)"), c.asks);
    }
    EXPECT_EQ(log_.count(Level::info, "👋 Quit requested from menu"), 6u);
}

TEST_F(CommandHandlerTest, CopyClipboardCountsCharactersAndNeverLogsTheText) {
    EXPECT_FALSE(run(TrayCommand::copy_clipboard("àé\"\n")));
    EXPECT_EQ(text_->clipboard, "àé\"\n");
    EXPECT_TRUE(calls_.has("set_clipboard"));
    EXPECT_TRUE(logged(Level::info, "📋 Copying clipboard from menu: 4 chars"));
    EXPECT_TRUE(logged(Level::info, "✅ Clipboard copied successfully"));
    text_->clipboard_error = "no owner";
    EXPECT_FALSE(run(TrayCommand::copy_clipboard("xyz")));
    EXPECT_TRUE(logged(Level::warn, "❌ Failed to copy to clipboard: no owner"));
    for (const auto& r : log_.records()) EXPECT_EQ(r.message.find("àé"), std::string::npos);
}

TEST_F(CommandHandlerTest, LockedWindowsAskOnceAndSettingsAskEveryTime) {
    lock_with("pw");
    put(kTrayPasswordEnabledKey, "true");
    put(kSettingsPasswordEnabledKey, "true");

    user_->answers = {std::nullopt};  // cancel
    run(Kind::ClipboardHistory);
    EXPECT_EQ(calls_.calls, (std::vector<std::string>{"prompt(clipboard)"}));
    EXPECT_TRUE(user_->notifications.empty());

    calls_.calls.clear();
    user_->answers = {"nope"};
    run(Kind::CapturesHistory);
    EXPECT_EQ(calls_.calls, (std::vector<std::string>{"prompt(captures)"}));
    EXPECT_EQ(user_->notifications, (std::vector<std::string>{"Incorrect password / Try again"}));
    EXPECT_FALSE(TRAY_UNLOCKED);
    EXPECT_FALSE(rebuilt());

    calls_.calls.clear();
    user_->answers = {"pw"};
    run(Kind::ClipboardHistory);
    EXPECT_EQ(calls_.calls, (std::vector<std::string>{"prompt(clipboard)", "clipboard_window"}));
    EXPECT_TRUE(TRAY_UNLOCKED);
    EXPECT_TRUE(rebuilt());

    calls_.calls.clear();
    run(Kind::CapturesHistory);  // unlocked for the run: no prompt
    EXPECT_EQ(calls_.calls, (std::vector<std::string>{"captures_window(20)"}));

    calls_.calls.clear();
    user_->answers = {"pw"};
    run(Kind::Settings);  // asks although the tray is unlocked
    EXPECT_EQ(calls_.calls, (std::vector<std::string>{"prompt(settings)", "settings_window"}));

    run(Kind::LockTray);
    EXPECT_FALSE(TRAY_UNLOCKED);
    calls_.calls.clear();
    user_->answers = {std::nullopt};
    run(Kind::CapturesHistory);
    EXPECT_EQ(calls_.calls, (std::vector<std::string>{"prompt(captures)"}));
}

TEST_F(CommandHandlerTest, UnreadableLockKeysOpenNothingAndAskNothing) {
    lock_with("pw");
    put(kTrayPasswordEnabledKey, "true");
    exec("ALTER TABLE settings RENAME TO settings_gone");
    user_->answers = {"pw", "pw", "pw", "pw"};
    for (Kind k : {Kind::ClipboardHistory, Kind::CapturesHistory, Kind::Settings, Kind::UnlockTray}) run(k);
    EXPECT_TRUE(calls_.calls.empty());
    EXPECT_TRUE(user_->notifications.empty());
    EXPECT_FALSE(TRAY_UNLOCKED);
}

TEST_F(CommandHandlerTest, UnlockItemRightAndWrongPassword) {
    lock_with("pw");
    user_->answers = {"bad", "pw"};
    run(Kind::UnlockTray);
    EXPECT_TRUE(logged(Level::info, "❌ Incorrect tray password"));
    EXPECT_EQ(user_->notifications, (std::vector<std::string>{"Incorrect password / Try again"}));
    EXPECT_FALSE(TRAY_UNLOCKED);
    run(Kind::UnlockTray);
    EXPECT_TRUE(logged(Level::info, "✅ Tray unlocked successfully"));
    EXPECT_TRUE(TRAY_UNLOCKED);
    EXPECT_TRUE(rebuilt());
}

TEST_F(CommandHandlerTest, AreaCaptureReadsThePreferencesAndHandsTheResultOn) {
    put("capture_tool_color", "yellow");
    put("capture_blur_mode", "fast");
    put("capture_selection_border_color", "green");
    put("automation.toolbar_enabled", "true");
    overlay_->select_result = CaptureResult{small_image(), {1, 2, 4, 3}, CaptureMode::Ocr};
    run(Kind::ScreenCapture);
    EXPECT_EQ(calls_.calls, (std::vector<std::string>{"options(5,toolbar)", "select_region(1,0)",
                                                      "process_capture(OCR,tray menu)"}));
    EXPECT_TRUE(logged(Level::info, "[MAIN] Screen capture from tray menu..."));
    EXPECT_TRUE(logged(Level::info, "Screen captured: 4x3 (mode: OCR)"));

    calls_.calls.clear();
    overlay_->select_result = std::string("Grab failed");
    run(Kind::ScreenCapture);
    EXPECT_TRUE(logged(Level::warn, "Failed to capture screen: Grab failed"));
    EXPECT_EQ(user_->notifications, (std::vector<std::string>{"Screenshot Failed / Error: Grab failed"}));
    EXPECT_FALSE(calls_.has("process_capture(OCR,tray menu)"));
}

TEST_F(CommandHandlerTest, FullScreenFlowRunsTheOverlayStepsInOrder) {
    overlay_->full_screen_result = CaptureResult{small_image(8, 6), {0, 0, 8, 6}, CaptureMode::Save};
    overlay_->save_error = "Disk full";
    run(Kind::ScreenCaptureFullScreen);
    EXPECT_EQ(calls_.calls,
              (std::vector<std::string>{"options(0,no toolbar)", "icons", "grab", "select_whole", "window", "toolbars",
                                        "loop", "cleanup", "save_dialog", "auto_save", "process_capture(Save,tray menu)"}));
    EXPECT_TRUE(logged(Level::warn, "⚠️ Failed to load toolbar icons: no icon theme (fallback to emojis)"));
    EXPECT_TRUE(logged(Level::error, "❌ Failed to save image: Disk full"));
    EXPECT_TRUE(logged(Level::info, "✅ Full-screen captured: 8x6 (mode: Save)"));
    EXPECT_TRUE(logged(Level::info, "Full-screen captured: 8x6 (mode: Save)"));

    // Escape in the save dialog: nothing is saved automatically or filed.
    calls_.calls.clear();
    overlay_->save_error = "Save dialog cancelled";
    run(Kind::ScreenCaptureFullScreen);
    EXPECT_TRUE(calls_.has("save_dialog"));
    EXPECT_FALSE(calls_.has("auto_save"));
    EXPECT_FALSE(calls_.has("process_capture(Save,tray menu)"));
    EXPECT_TRUE(logged(Level::warn, "Failed to capture full screen: Save dialog cancelled"));
    overlay_->save_error.reset();
    user_->notifications.clear();

    // Closed with Escape: a cancelled capture, told as such.
    calls_.calls.clear();
    overlay_->full_screen_result.reset();
    run(Kind::ScreenCaptureFullScreen);
    EXPECT_TRUE(logged(Level::warn, "❌ Full-screen capture cancelled"));
    EXPECT_TRUE(logged(Level::warn, "Failed to capture full screen: Full-screen capture cancelled"));
    EXPECT_EQ(user_->notifications, (std::vector<std::string>{"Capture Canceled / Screen capture was canceled"}));
    put("confirm.notify_capture_canceled", "false");
    run(Kind::ScreenCaptureFullScreen);
    EXPECT_EQ(user_->notifications.size(), 1u);

    overlay_->grab_error = "No screen";
    run(Kind::ScreenCaptureFullScreen);
    EXPECT_TRUE(logged(Level::warn, "Failed to capture full screen: No screen"));
}

class OpenCaptureTest : public CommandHandlerTest {
protected:
    void SetUp() override {
        CommandHandlerTest::SetUp();
        env_.set("XDG_PICTURES_DIR", (home_.path() / "Pictures").string());
        std::filesystem::create_directories(home_.path() / "Pictures");
    }
    std::string store(std::optional<std::filesystem::path> file, const RgbaImage& image) {
        database::CaptureRecord r;
        r.id = "cap-" + std::to_string(++n_);
        r.image_data = *image_io::encode_png(image);
        r.width = int32_t(image.width);
        r.height = int32_t(image.height);
        if (file) r.file_path = file->string();
        EXPECT_TRUE(captures_->save(r));
        return r.id;
    }
    std::vector<std::filesystem::path> edited_files() {
        std::vector<std::filesystem::path> out;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(captures_folder(), ec))
            if (e.path().filename().string().starts_with("edited_")) out.push_back(e.path());
        return out;
    }
    int n_ = 0;
};

TEST_F(OpenCaptureTest, MissingRowAndMissingPathAreReported) {
    run(TrayCommand::open_capture("nope"));
    EXPECT_TRUE(logged(Level::warn, "❌ Capture not found: nope"));
    const std::string id = store(std::nullopt, small_image());
    run(TrayCommand::open_capture(id));
    EXPECT_TRUE(logged(Level::warn, "❌ Capture has no file path"));
    EXPECT_EQ(user_->notifications,
              (std::vector<std::string>{"Error / Capture not found", "Error / Capture has no file path"}));
    EXPECT_TRUE(calls_.calls.empty());
}

TEST_F(OpenCaptureTest, DeletedFileReopensFromTheStoredImage) {
    const std::string id = store(home_.path() / "gone.png", small_image(5, 4));
    overlay_->edit_result = std::string("No region selected");
    run(TrayCommand::open_capture(id));
    EXPECT_TRUE(logged(Level::info, "✅ Loaded capture: 5x4 from " + (home_.path() / "gone.png").string()));
    EXPECT_TRUE(calls_.has("edit_image(5x4,0)"));
    EXPECT_TRUE(logged(Level::warn, "❌ Failed to edit capture: No region selected"));
    EXPECT_EQ(user_->notifications, (std::vector<std::string>{"Error / Failed to open editor"}));
    EXPECT_TRUE(edited_files().empty());

    // Escape in the editor's save dialog: nothing is kept, and it is no error.
    user_->notifications.clear();
    overlay_->edit_result = std::string("Save dialog cancelled");
    run(TrayCommand::open_capture(id));
    EXPECT_TRUE(user_->notifications.empty());
    EXPECT_TRUE(edited_files().empty());

    // Neither the file nor the stored bytes decode: the Part's failure.
    exec("UPDATE captures SET image_data = x'00'");
    user_->notifications.clear();
    run(TrayCommand::open_capture(id));
    EXPECT_EQ(user_->notifications, (std::vector<std::string>{"Error / Failed to load image file"}));
}

TEST_F(OpenCaptureTest, EditedCaptureIsSavedBesideNeverOverAnotherAndOcrGoesToTheClipboard) {
    const auto file = home_.path() / "cap.png";
    {
        auto png = image_io::encode_png(small_image(6, 2));
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
    }
    const std::string id = store(file, small_image(6, 2));
    overlay_->edit_result = CaptureResult{small_image(3, 3), {}, CaptureMode::Ocr};
    run(TrayCommand::open_capture(id));
    EXPECT_TRUE(logged(Level::info, "✅ Capture edited: 3x3 (mode: OCR)"));
    EXPECT_TRUE(logged(Level::info, "🔍 Processing OCR on edited capture..."));
    EXPECT_EQ(calls_.calls, (std::vector<std::string>{"options(0,no toolbar)", "edit_image(6x2,0)", "popup_started",
                                                      "recognize(3x3)", "set_clipboard_with_history(OCR)",
                                                      "popup_finished"}));
    EXPECT_EQ(text_->clipboard, "héllo");
    ASSERT_EQ(edited_files().size(), 1u);
    EXPECT_TRUE(rebuilt());
    ASSERT_EQ(user_->notifications.size(), 2u);
    EXPECT_EQ(user_->notifications[0], "Capture Edited / Saved as: " + edited_files()[0].filename().string());
    EXPECT_EQ(user_->notifications[1], "OCR Complete / 5 chars extracted");
    auto reread = image_io::load(edited_files()[0]);
    ASSERT_TRUE(reread);
    EXPECT_EQ(*reread, small_image(3, 3));

    // A failed clipboard write after OCR is told, not dropped; a Copy edit says so.
    user_->notifications.clear();
    text_->clipboard_error = "clipboard busy";
    run(TrayCommand::open_capture(id));
    EXPECT_TRUE(logged(Level::warn, "❌ Failed to copy OCR text: clipboard busy"));
    EXPECT_EQ(user_->notifications.back(), "Error / Failed to copy OCR text");
    overlay_->edit_result = CaptureResult{small_image(3, 3), {}, CaptureMode::Copy};
    run(TrayCommand::open_capture(id));
    EXPECT_EQ(user_->notifications.back(), "✅ Imagem Copiada / Pronto para colar (Ctrl+V)");
    EXPECT_EQ(edited_files().size(), 3u);  // the same second never overwrites
}

TEST(SaveEditedCapture, CollisionsGetANumberAndNothingIsOverwritten) {
    test::TempDir dir;
    const auto folder = dir.path() / "MoxuNotes";
    const RgbaImage image = small_image();
    auto first = save_edited_capture(folder, image, "2026-03-01_14-05-09");
    ASSERT_TRUE(first) << first.error().render();
    EXPECT_EQ(first->filename(), "edited_2026-03-01_14-05-09.png");
    const auto size = std::filesystem::file_size(*first);
    auto second = save_edited_capture(folder, small_image(9, 9), "2026-03-01_14-05-09");
    auto third = save_edited_capture(folder, image, "2026-03-01_14-05-09");
    ASSERT_TRUE(second && third);
    EXPECT_EQ(second->filename(), "edited_2026-03-01_14-05-09_1.png");
    EXPECT_EQ(third->filename(), "edited_2026-03-01_14-05-09_2.png");
    EXPECT_EQ(std::filesystem::file_size(*first), size);
}

TEST(DesktopInteraction, MissingQrFileIsAnErrorWithItsCause) {
    test::TempDir dir;
    auto l = LocalizationManager::create(Language::English);
    ASSERT_TRUE(l);
    const std::filesystem::path missing = dir.path() / "qr_code.png";
    auto opened = desktop_user_interaction(*l, [&] { return std::optional(missing); })->open_qr_code();
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), "Failed to open qr_code.png");
    ASSERT_NE(opened.error().cause(), nullptr);
    EXPECT_EQ(opened.error().cause()->message(), missing.string() + ": No such file");

    // Before the loop wrote one there is nothing to open.
    auto unwritten = desktop_user_interaction(*l, [] { return std::optional<std::filesystem::path>(); })->open_qr_code();
    ASSERT_FALSE(unwritten);
    EXPECT_EQ(unwritten.error().message(), "Failed to open qr_code.png");
}

// --- the local input poll ---------------------------------------------------------------------

class LocalInputPollTest : public CommandHandlerTest {
protected:
    void SetUp() override {
        CommandHandlerTest::SetUp();
        auto [tx, rx] = make_tray_command_channel();
        tray_tx_ = std::make_unique<TrayCommandSender>(std::move(tx));
        tray_rx_ = std::make_unique<TrayCommandReceiver>(std::move(rx));
        HotkeyService::Options options;
        options.create_manager = [this]() -> Result<std::unique_ptr<platform::GlobalHotkeys>> {
            auto fake = std::make_unique<test::FakeGlobalHotkeys>();
            hotkeys_fake_ = fake.get();
            return std::unique_ptr<platform::GlobalHotkeys>(std::move(fake));
        };
        options.now = [this] { return now_; };
        hotkeys_ = HotkeyService::init(UserSettings::defaults(), std::move(options));
        now_ += std::chrono::seconds(1);
        context_ = std::make_unique<LocalInputContext>(LocalInputContext{*tray_rx_, hotkeys_.get(), *services_});
        log_.clear();
    }
    bool turn() { return runtime_.block_on(poll_local_input(*context_)); }
    void send(TrayCommand c) { send_tray_command(*tray_tx_, std::move(c)); }
    void press(std::string_view combo) { hotkeys_fake_->press(parse_hotkey(combo)->id); }

    std::unique_ptr<TrayCommandSender> tray_tx_;
    std::unique_ptr<TrayCommandReceiver> tray_rx_;
    test::FakeGlobalHotkeys* hotkeys_fake_ = nullptr;
    std::unique_ptr<HotkeyService> hotkeys_;
    std::chrono::steady_clock::time_point now_{};
    std::unique_ptr<LocalInputContext> context_;
};

TEST_F(LocalInputPollTest, QuitHotkeyWinsOverAPendingCommand) {
    send(TrayCommand(Kind::About));
    press("Ctrl+Shift+Q");
    EXPECT_TRUE(turn());
    EXPECT_TRUE(logged(Level::info, "👋 Quit requested from hotkey"));
    EXPECT_FALSE(calls_.has("about"));
    EXPECT_FALSE(log_.contains("PROCESSING MENU ACTION"));
}

TEST_F(LocalInputPollTest, ThreeCommandsTakeThreeTurnsEachWithItsBox) {
    send(TrayCommand(Kind::About));
    send(TrayCommand::copy_clipboard("secret text"));
    send(TrayCommand::open_capture("abc-1"));
    EXPECT_FALSE(turn());
    EXPECT_EQ(calls_.calls, (std::vector<std::string>{"about"}));
    EXPECT_FALSE(turn());
    EXPECT_EQ(calls_.calls.back(), "set_clipboard");
    EXPECT_FALSE(turn());
    EXPECT_FALSE(turn());  // nothing left: returns at once
    const auto records = log_.records();
    std::vector<std::string> boxes;
    for (const auto& r : records)
        if (r.message.starts_with("║") || r.message.starts_with("╔") || r.message.starts_with("╚")) boxes.push_back(r.message);
    const std::string top = "╔══════════════════════════════════════════════════════════╗";
    const std::string bottom = "╚══════════════════════════════════════════════════════════╝";
    EXPECT_EQ(boxes, (std::vector<std::string>{top, "║  🎯 PROCESSING MENU ACTION: About", bottom, top,
                                               "║  🎯 PROCESSING MENU ACTION: CopyClipboard", bottom, top,
                                               "║  🎯 PROCESSING MENU ACTION: OpenCapture(abc-1)", bottom}));
    EXPECT_FALSE(log_.contains("secret text"));
}

TEST_F(LocalInputPollTest, HotkeyActionsThenTheCommandInTheSameTurn) {
    press("Ctrl+Alt+C");
    send(TrayCommand(Kind::Quit));
    put("confirm.exit_app", "false");
    EXPECT_TRUE(turn());  // the hotkey action, then the confirmed quit from the menu
    EXPECT_EQ(calls_.calls, (std::vector<std::string>{"open_qr"}));
    EXPECT_TRUE(logged(Level::warn, "⚠️ Failed to open QR code: Failed to open qr_code.png"));
}

TEST_F(LocalInputPollTest, CaptureHotkeyNamesTheConfiguredShortcutAndReportsCancel) {
    put("hotkey_screen_capture", "Ctrl+Alt+P");
    press("Ctrl+Shift+S");
    turn();
    EXPECT_TRUE(logged(Level::info, "Hotkey: Screen capture (Ctrl+Alt+P)..."));
    EXPECT_TRUE(logged(Level::warn, "Failed to capture screen: Selection cancelled"));
    EXPECT_EQ(user_->notifications, (std::vector<std::string>{"Capture Canceled / Screen capture was canceled"}));

    now_ += std::chrono::seconds(1);
    overlay_->select_result = std::string("Failed to grab screen");
    press("Ctrl+Shift+S");
    turn();
    EXPECT_EQ(user_->notifications.back(), "Screen Capture Failed / Error: Failed to grab screen");

    now_ += std::chrono::seconds(1);
    overlay_->select_result = CaptureResult{small_image(), {}, CaptureMode::Copy};
    press("Ctrl+Shift+S");
    turn();
    EXPECT_TRUE(calls_.has("process_capture(Copy,hotkey)"));
    EXPECT_TRUE(logged(Level::info, "Screen captured: 4x3 (mode: Copy)"));
}

TEST_F(LocalInputPollTest, HistoryHotkeysUseTheLockAndNeedGtk) {
    lock_with("pw");
    put(kTrayPasswordEnabledKey, "true");
    user_->answers = {"pw"};
    press("Ctrl+Space");
    turn();
    EXPECT_EQ(calls_.calls, (std::vector<std::string>{"prompt(clipboard)", "clipboard_window"}));
    EXPECT_TRUE(rebuilt());

    now_ += std::chrono::seconds(1);
    calls_.calls.clear();
    press("Ctrl+Shift+Space");
    turn();
    EXPECT_EQ(calls_.calls, (std::vector<std::string>{"captures_window(50)"}));  // unlocked for the run

    services_->gtk_ready = false;
    now_ += std::chrono::seconds(1);
    calls_.calls.clear();
    press("Ctrl+Space");
    turn();
    EXPECT_TRUE(calls_.calls.empty());
    EXPECT_EQ(log_.count(Level::info, "📋 Opening clipboard history window..."), 2u);
}

}  // namespace
}  // namespace moxu::app
