// The runtime start-up, the app event loop, the phone event handler and the shutdown over a real
// database in a temporary home, with the desktop's clipboard and keyboard played by fakes.

#include <gtest/gtest.h>

// GCC 12 pairs Asio's coroutine-frame recycling allocator (which falls back to ::operator new)
// with the frame's own operator delete and reports a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/app_event_loop.h"
#include "app/persistence_startup.h"
#include "app/runtime_event_handler.h"
#include "app/runtime_shutdown.h"
#include "app/runtime_startup.h"
#include "app/startup_background_tasks.h"
#include "core/log.h"
#include "core/runtime.h"
#include "database/analytics_repository.h"
#include "support/fakes/fake_keyboard_observer.h"
#include "support/fakes/fake_system_clipboard.h"
#include "support/temp_home.h"

namespace moxu::app {
namespace {
namespace fs = std::filesystem;
using log::Level;
using Clock = std::chrono::steady_clock;

// The messages logged at info level, in order, that are among `wanted`.
std::vector<std::string> info_lines_among(const log::Capture& logs, const std::vector<std::string>& wanted) {
    std::vector<std::string> out;
    for (const auto& r : logs.records()) {
        if (r.level != Level::info) continue;
        if (std::find(wanted.begin(), wanted.end(), r.message) != wanted.end()) out.push_back(r.message);
    }
    return out;
}

// block_on wants a default-constructible result.
asio::awaitable<std::optional<Result<RuntimeServices>>> start_runtime(const UserSettings& settings,
                                                                      const Repositories& repositories,
                                                                      RuntimeHooks hooks) {
    co_return co_await run_runtime_startup(settings, repositories, std::move(hooks));
}

// The paste monitor keeps the first paste sender of the process until the process ends, and the
// relay task waits on its channel until then: the runtime they run on must outlive them.
Runtime& process_runtime() {
    static Runtime* runtime = new Runtime(2, 2);
    return *runtime;
}

// Its threads stop once the tests are over: a task still ending then (a monitor loop that logs
// its last line a tick after it was told to stop) would otherwise run into the logger while the
// process's static objects are being destroyed.
class StopProcessRuntime : public ::testing::Environment {
public:
    void TearDown() override { process_runtime().shutdown(); }
};
[[maybe_unused]] ::testing::Environment* const kStopProcessRuntime =
    ::testing::AddGlobalTestEnvironment(new StopProcessRuntime);

class RuntimeStepsTest : public ::testing::Test {
protected:
    void SetUp() override {
        home_.env().unset("DBUS_SESSION_BUS_ADDRESS");
        home_.env().unset("DISPLAY");
        home_.env().set(kMakerServerVariableName, "");
        test::write_file(home_.data_home() / "moxu-notes-tray" / "eula_accepted", "accepted=true\n");
        PersistenceHooks hooks;
        hooks.gtk_available = [] { return true; };
        auto context = run_persistence_startup(hooks);
        ASSERT_TRUE(context) << context.error().render();
        persistence_.emplace(std::move(*context));
        persistence_->settings.server_port = 0;  // any free port
        analytics_repository_ = std::make_shared<database::AnalyticsRepository>(
            database::DatabaseService::open_with({.data_folder = home_.data_home() / "moxu-notes-tray"})->connection());
        analytics_ = telemetry::AnalyticsService::create(analytics_repository_, persistence_->repositories.settings,
                                                         [this] { return now_; });
    }

    RuntimeHooks runtime_hooks() {
        RuntimeHooks hooks;
        hooks.composition.system_clipboard = clipboard_;
        hooks.start_paste_monitor = [](PasteSender sender) {
            return PasteMonitor::start(std::move(sender), [](std::string name, platform::KeyStrokeHandler handler) {
                return Result<std::unique_ptr<platform::KeyboardObserver>>(
                    std::make_unique<test::FakeKeyboardObserver>(std::move(handler), std::move(name)));
            });
        };
        hooks.analytics = [this] { return analytics_; };
        hooks.start_usage_upload = [](auto) { return nullptr; };
        hooks.start_update_check = [](auto) {};
        hooks.ensure_english_data = false;
        return hooks;
    }
    RuntimeServices start() {
        auto services = *rt_.block_on(start_runtime(persistence_->settings, persistence_->repositories, runtime_hooks()));
        EXPECT_TRUE(services) << services.error().render();
        return std::move(*services);
    }
    int64_t counter(std::string_view name) {
        auto v = analytics_repository_->counter(name);
        return v && *v ? **v : 0;
    }

    static constexpr const char* kMakerServerVariableName = "MOXU_MAKER_SERVER_URL";
    test::TempHome home_;
    Runtime& rt_ = process_runtime();
    std::optional<PersistenceContext> persistence_;
    std::shared_ptr<test::FakeSystemClipboard> clipboard_ = std::make_shared<test::FakeSystemClipboard>();
    Clock::time_point now_ = Clock::time_point(std::chrono::hours(1));
    std::shared_ptr<database::AnalyticsRepository> analytics_repository_;
    std::shared_ptr<telemetry::AnalyticsService> analytics_;
};

TEST_F(RuntimeStepsTest, StartUpLogsItsStepsInOrderAndCountsTheRun) {
    log::Capture logs;
    RuntimeServices services = start();
    ASSERT_TRUE(services.communication->local_port());
    EXPECT_EQ(counter("app_sessions_total"), 1);
    const std::vector<std::string> expected = {
        "Initializing controllers...",
        "Creating CommunicationController...",
        "Creating ClipboardController (max history: 100)...",
        "Auto-OCR: enabled=false",
        "Communication controller initialized",
        "Clipboard controller initialized",
        "OCR controller initialized",
        "PasteMonitor started",
        "PasteMonitor wired (clear_after_paste=false)",
        "Auto-clear clipboard disabled",
        "Starting CommunicationController...",
        "CommunicationController started",
        "Starting clipboard monitoring...",
        "Clipboard monitoring started",
    };
    EXPECT_EQ(info_lines_among(logs, expected), expected);
    EXPECT_FALSE(services.clipboard->auto_clear_enabled());
    EXPECT_EQ(services.clipboard->auto_clear_delay_secs(), 10u);
    EXPECT_TRUE(rt_.block_on(run_runtime_shutdown(services, nullptr)));
}

TEST_F(RuntimeStepsTest, ClipboardSettingsArePushedOnlyWhenOn) {
    persistence_->settings.clipboard_auto_clear = true;
    persistence_->settings.clipboard_auto_clear_delay = 30;
    persistence_->settings.clipboard_clear_after_paste = true;
    log::Capture logs;
    RuntimeServices services = start();
    EXPECT_TRUE(services.clipboard->auto_clear_enabled());
    EXPECT_EQ(services.clipboard->auto_clear_delay_secs(), 30u);
    EXPECT_TRUE(services.clipboard->clear_after_paste());
    EXPECT_EQ(logs.count(Level::info, "Auto-clear clipboard enabled: 30s delay"), 1u);
    EXPECT_EQ(logs.count(Level::info, "Clear-after-paste enabled"), 1u);
    EXPECT_TRUE(rt_.block_on(run_runtime_shutdown(services, nullptr)));
}

TEST_F(RuntimeStepsTest, PortInUseFailsTheStartUpWithTheBindError) {
    RuntimeServices first = start();
    persistence_->settings.server_port = *first.communication->local_port();
    auto second = *rt_.block_on(start_runtime(persistence_->settings, persistence_->repositories, runtime_hooks()));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "Failed to bind TCP listener");
    ASSERT_NE(second.error().cause(), nullptr);
    EXPECT_TRUE(rt_.block_on(run_runtime_shutdown(first, nullptr)));
}

TEST_F(RuntimeStepsTest, ShutdownAddsWholeMinutesAndStopsInOrder) {
    RuntimeServices services = start();
    struct Case {
        std::chrono::seconds run;
        int64_t minutes;
    };
    int64_t total = counter("total_minutes");
    for (const Case& c : {Case{std::chrono::seconds(59), 0}, Case{std::chrono::seconds(61), 1},
                          Case{std::chrono::seconds(14399), 239}}) {
        analytics_->record_run_start();
        now_ += c.run;
        log::Capture logs;
        ASSERT_TRUE(rt_.block_on(run_runtime_shutdown(services, analytics_)));
        EXPECT_EQ(counter("total_minutes") - total, c.minutes) << c.run.count() << " s";
        total = counter("total_minutes");
        const std::vector<std::string> steps = {"PasteMonitor stop requested", "Cleaning up...", "Socket server stopped",
                                                "CommunicationController stopped", "Clipboard monitoring stopped",
                                                "Goodbye!"};
        EXPECT_EQ(info_lines_among(logs, steps), steps);
    }
    EXPECT_FALSE(services.clipboard->is_monitoring());
}

TEST_F(RuntimeStepsTest, PhoneClipboardTextGoesToTheDesktopWithoutHistoryOrEvent) {
    RuntimeServices services = start();
    auto events = services.clipboard->subscribe();
    const TrayHandle tray;
    RuntimeEventContext context{&tray, persistence_->repositories.settings, "10.1.1.1", services.clipboard, 8889};
    log::Capture logs;
    rt_.block_on(handle_runtime_event(DeviceEvent{DeviceEvent::ClipboardText{SharedSecretText("héllo")}}, context));
    EXPECT_EQ(clipboard_->text(), "héllo");
    EXPECT_EQ(logs.count(Level::info, "📋 Clipboard from Android: 5 chars"), 1u);
    EXPECT_FALSE(logs.contains("héllo")) << "phone text is never logged";
    EXPECT_TRUE(std::holds_alternative<Empty>(events.try_recv()));
    auto rows = persistence_->repositories.clipboard->list_all();
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->empty());

    clipboard_->set_write_error("display gone");
    rt_.block_on(handle_runtime_event(DeviceEvent{DeviceEvent::ClipboardText{SharedSecretText("x")}}, context));
    EXPECT_EQ(logs.count_containing(Level::warn, "⚠️ Failed to set clipboard: Failed to set clipboard: "), 1u);

    rt_.block_on(handle_runtime_event(DeviceEvent{DeviceEvent::NoteText{SharedSecretText("secret note")}}, context));
    EXPECT_EQ(logs.count(Level::info, "📝 Text message: 11 chars"), 1u);
    EXPECT_FALSE(logs.contains("secret note"));
    EXPECT_TRUE(rt_.block_on(run_runtime_shutdown(services, nullptr)));
}

TEST_F(RuntimeStepsTest, ConnectedPhoneIsAnnouncedWithTheReloadedAddress) {
    RuntimeServices services = start();
    std::vector<std::string> tray_calls;
    TrayHandle tray;
    tray.connection_info = [&](const std::string& name, const std::string& address) {
        tray_calls.push_back(name + " @ " + address);
    };
    tray.connection_state = [&](bool connected) { tray_calls.push_back(connected ? "connected" : "disconnected"); };
    RuntimeEventContext context{&tray, persistence_->repositories.settings, "10.1.1.1", services.clipboard, 8889};
    DeviceConnection phone;
    phone.device_name = "Pixel 8";
    phone.android_version = "14";
    phone.app_version = "2.1.0";

    log::Capture logs;
    rt_.block_on(handle_runtime_event(DeviceEvent{DeviceEvent::Connected{phone}}, context));
    ASSERT_TRUE(persistence_->repositories.settings->set("preferred_ip", " 10.0.0.5 "));
    ASSERT_TRUE(persistence_->repositories.settings->set("server_port", "9000"));
    rt_.block_on(handle_runtime_event(DeviceEvent{DeviceEvent::Connected{phone}}, context));
    rt_.block_on(handle_runtime_event(DeviceEvent{DeviceEvent::Disconnected{}}, context));
    EXPECT_EQ(tray_calls, (std::vector<std::string>{"Pixel 8 @ 10.1.1.1:8889", "connected", "Pixel 8 @ 10.0.0.5:9000",
                                                    "connected", "disconnected"}));
    EXPECT_EQ(logs.count(Level::info, "║  📱 DEVICE CONNECTED                   ║"), 2u);
    EXPECT_EQ(logs.count(Level::info, "   Android: 14"), 2u);
    EXPECT_EQ(logs.count(Level::info, "📱 Device disconnected"), 1u);
    EXPECT_TRUE(rt_.block_on(run_runtime_shutdown(services, nullptr)));
}

TEST_F(RuntimeStepsTest, LoopReportsALagAndGoesOnWithTheNewestEvents) {
    RuntimeServices services = start();
    PresentationHooks hooks;
    hooks.handle_shutdown_signal = false;
    hooks.gtk_available = [] { return false; };
    hooks.address_sources.local_ip = [] { return Result<std::string>(std::string("10.2.3.4")); };
    hooks.qr_code_path = home_.path() / "qr_code.png";
    int rebuilds = 0;
    hooks.start_tray = [&] {
        TrayHandle tray;
        tray.request_rebuild = [&] { ++rebuilds; };
        return tray;
    };
    log::Capture logs;
    int polls = 0;
    auto sender = services.clipboard->event_sender();
    // The first turn is held up while 130 changes arrive; the loop ends once it has shown the
    // ones the channel kept, or after a bounded number of turns.
    hooks.poll_local_input = [&]() -> asio::awaitable<bool> {
        if (++polls == 1) {
            for (int i = 1; i <= 130; ++i) sender.send(ClipboardEvent::changed(std::string(size_t(i), 'x')));
        }
        co_return logs.count(Level::debug, "📋 Clipboard changed: 130 chars") == 1 || polls > 2000;
    };
    ASSERT_TRUE(rt_.block_on(run_app_event_loop(*persistence_, services, std::move(hooks))));
    EXPECT_EQ(logs.count(Level::warn, "⚠️ Clipboard events lagged: 2 missed"), 1u);
    EXPECT_EQ(logs.count_containing(Level::debug, "📋 Clipboard changed: "), 128u);
    EXPECT_EQ(logs.count(Level::debug, "📋 Clipboard changed: 2 chars"), 0u) << "the oldest two are lost";
    EXPECT_EQ(logs.count(Level::debug, "📋 Clipboard changed: 3 chars"), 1u);
    EXPECT_EQ(rebuilds, 128);
    EXPECT_EQ(logs.count(Level::info, "Server IP: 10.2.3.4"), 1u);
    EXPECT_TRUE(fs::exists(home_.path() / "qr_code.png"));
    EXPECT_EQ(fs::status(home_.path() / "qr_code.png").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(rt_.block_on(run_runtime_shutdown(services, nullptr)));
    EXPECT_FALSE(fs::exists(home_.path() / "qr_code.png")) << "the pairing code goes with the run";
}

TEST_F(RuntimeStepsTest, EnglishDataTaskRecordsAPresentFileAndReportsAFailedDownload) {
    const fs::path folder = home_.path() / "tessdata";
    auto languages = OCRLanguageService::create({.tessdata_path = folder, .base_url = std::string("http://127.0.0.1:9/")});
    ASSERT_TRUE(languages);
    (*languages)->set_repository(persistence_->repositories.ocr_languages);
    log::Capture logs;

    // Missing and no server: one warning naming the failed start; nothing left behind.
    rt_.block_on(ensure_english_traineddata_task(*languages));
    EXPECT_EQ(logs.count(Level::info, "English not found - downloading automatically..."), 1u);
    EXPECT_EQ(logs.count_containing(Level::warn, "Failed to auto-download English: Failed to start download"), 1u);
    EXPECT_FALSE(fs::exists(folder / "eng.traineddata"));

    // Present without its row: the row is made, and no download is claimed.
    test::write_file(folder / "eng.traineddata", std::string(1000, 'x'));
    logs.clear();
    rt_.block_on(ensure_english_traineddata_task(*languages));
    EXPECT_EQ(logs.count(Level::info, "English traineddata already present - recording it"), 1u);
    EXPECT_EQ(logs.count_containing(Level::info, "downloaded successfully"), 0u);
    auto recorded = persistence_->repositories.ocr_languages->is_installed("eng");
    ASSERT_TRUE(recorded);
    EXPECT_TRUE(*recorded);

    // Present and recorded: one line.
    logs.clear();
    rt_.block_on(ensure_english_traineddata_task(*languages));
    EXPECT_EQ(logs.count(Level::info, "English traineddata already installed"), 1u);
    EXPECT_EQ(logs.count_containing(Level::warn, ""), 0u);
}

}  // namespace
}  // namespace moxu::app
