// The clipboard controller over an in-memory clipboard, a clock the test moves, and a real
// encrypted history database: the monitor's cycles are run one at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "clipboard/clipboard_blocklist.h"
#include "clipboard/clipboard_cache.h"
#include "clipboard/clipboard_controller.h"
#include "clipboard/paste_monitor.h"
#include "core/log.h"
#include "core/runtime.h"
#include "database/clipboard_repo.h"
#include "database/repository_fixture.h"
#include "support/broadcast_wait.h"
#include "support/fakes/fake_input_injection.h"
#include "support/fakes/fake_keyboard_observer.h"
#include "support/fakes/fake_system_clipboard.h"

namespace moxu {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::FakeSystemClipboard;

bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class ClipboardControllerTest : public test::RepositoryTest {
protected:
    void SetUp() override {
        RepositoryTest::SetUp();
        CLIPBOARD_AUTO_OCR = false;
        clipboard_ = std::make_shared<FakeSystemClipboard>();
        repo_ = std::make_shared<database::ClipboardRepository>(connection_);
        cache_ = std::make_shared<ClipboardCache>(30);
        build();
    }

    // A fresh controller (and monitor) over the same clipboard and database.
    void build(bool with_repository = true) {
        ClipboardControllerOptions options;
        options.now = [this] { return now_; };
        options.clear_after_paste_delay = 30ms;
        controller_ = ClipboardController::create(clipboard_, 30, options);
        if (with_repository) controller_->set_repository(repo_);
        controller_->set_cache(cache_);
        controller_->set_copy_counter([this] { ++copies_; });
        controller_->set_window_notify([this] { ++window_notes_; });
        rx_.emplace(controller_->subscribe());
        monitor_.emplace(controller_->make_monitor());
    }

    void cycle(int n = 1) {
        for (int i = 0; i < n; ++i) rt_.block_on(monitor_->run_cycle());
    }
    // Runs cycles until the next automatic clear check has run.
    void cycle_through_clear_check() {
        do cycle();
        while (monitor_->cycles() % 4 != 0);
    }
    void advance(Clock::duration d) { now_ += d; }
    void copy(const std::string& text, const std::string& program = "gedit") { clipboard_->copy_from(program, text); }

    std::vector<ClipboardEvent> events() {
        std::vector<ClipboardEvent> out;
        for (;;) {
            auto got = rx_->try_recv();
            if (auto* e = std::get_if<ClipboardEvent>(&got)) {
                out.push_back(*e);
                continue;
            }
            if (std::holds_alternative<Lagged>(got)) continue;
            return out;
        }
    }
    std::vector<std::string> rows() {
        auto all = repo_->list_all();
        EXPECT_TRUE(all) << all.error().render();
        std::vector<std::string> out;
        if (all)
            for (const auto& [id, item] : *all) out.push_back(item.source + ":" + item.text_content.value_or(""));
        return out;
    }

    Result<void> set_clipboard(const std::string& text) {
        auto op = [](std::shared_ptr<ClipboardController> c, std::string t) -> asio::awaitable<std::optional<Result<void>>> {
            co_return co_await c->set_clipboard(std::move(t));
        };
        return *rt_.block_on(op(controller_, text));
    }
    Result<void> set_with_history(const std::string& text, const std::string& source) {
        auto op = [](std::shared_ptr<ClipboardController> c, std::string t,
                     std::string s) -> asio::awaitable<std::optional<Result<void>>> {
            co_return co_await c->set_clipboard_with_history(std::move(t), std::move(s));
        };
        return *rt_.block_on(op(controller_, text, source));
    }

    Runtime rt_{2, 2};
    Clock::time_point now_ = Clock::time_point(std::chrono::seconds(1000));
    std::shared_ptr<FakeSystemClipboard> clipboard_;
    std::shared_ptr<database::ClipboardRepository> repo_;
    std::shared_ptr<ClipboardCache> cache_;
    std::shared_ptr<ClipboardController> controller_;
    std::optional<BroadcastReceiver<ClipboardEvent>> rx_;
    std::optional<ClipboardMonitor> monitor_;
    int copies_ = 0;
    int window_notes_ = 0;
};

// ---- Acceptance --------------------------------------------------------------------------

struct AcceptanceCase {
    const char* name;
    std::vector<std::string> copies;  // each copied 1 s after the one before, one cycle each
    std::vector<std::string> taken;
};

TEST_F(ClipboardControllerTest, AcceptanceTable) {
    const AcceptanceCase cases[] = {
        {"one ASCII character", {"a"}, {}},
        {"one character with blanks around it", {"  a \n"}, {}},
        {"two ASCII characters", {"ab"}, {"ab"}},
        {"one accented letter is two bytes", {"é"}, {"é"}},
        {"blank text", {" \t\n "}, {}},
        {"the same text again", {"hello", "hello"}, {"hello"}},
        {"the same text with a trailing blank", {"hello", "hello "}, {"hello", "hello "}},
        {"back to an earlier text", {"one", "two", "one"}, {"one", "two", "one"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM clipboard_history");
        build();
        std::vector<std::string> got;
        for (const auto& text : c.copies) {
            advance(1s);
            copy(text);
            cycle();
        }
        for (const auto& e : events()) {
            EXPECT_EQ(e.kind, ClipboardEvent::Kind::Changed);
            got.push_back(e.text.value());
        }
        EXPECT_EQ(got, c.taken);
        EXPECT_EQ(rows().size(), std::set<std::string>(c.taken.begin(), c.taken.end()).size());
    }
}

TEST_F(ClipboardControllerTest, TextEndsAtItsFirstNulAndBrokenUtf8IsNoText) {
    copy(std::string("before\0after", 12));
    cycle();
    EXPECT_EQ(events(), std::vector<ClipboardEvent>{ClipboardEvent::changed("before")});
    advance(1s);
    copy("caf\xe9 latin-1");
    cycle();
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(rows().size(), 1u);
}

TEST_F(ClipboardControllerTest, FirstTextIsTakenAtOnceAndTheDebounceOnlyPostponesLaterOnes) {
    copy("first text");
    cycle();  // no time has passed since the start
    advance(100ms);
    copy("second text");
    cycle();  // within 300 ms of the first: not yet
    EXPECT_EQ(events(), std::vector<ClipboardEvent>{ClipboardEvent::changed("first text")});
    advance(250ms);
    cycle();  // the unchanged clipboard is read again, and now taken
    EXPECT_EQ(events(), std::vector<ClipboardEvent>{ClipboardEvent::changed("second text")});
    auto stored = rows();
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(stored, (std::vector<std::string>{"Windows:first text", "Windows:second text"}));
}

TEST_F(ClipboardControllerTest, TakenTextBecomesRowCacheEntryEventAndCount) {
    copy("a note worth keeping");
    cycle();
    EXPECT_EQ(rows(), std::vector<std::string>{"Windows:a note worth keeping"});
    const auto cached = cache_->items(10);
    ASSERT_EQ(cached.size(), 1u);
    EXPECT_EQ(cached[0].second.text_content, "a note worth keeping");
    EXPECT_EQ(cached[0].second.source, "Windows");
    // The cache holds it sealed, not in the clear.
    const auto sealed = cache_->snapshot();
    ASSERT_EQ(sealed.size(), 1u);
    const std::string raw(sealed[0].ciphertext.begin(), sealed[0].ciphertext.end());
    EXPECT_EQ(raw.find("worth keeping"), std::string::npos);
    EXPECT_EQ(events(), std::vector<ClipboardEvent>{ClipboardEvent::changed("a note worth keeping")});
    EXPECT_EQ(copies_, 1);
    EXPECT_EQ(window_notes_, 1);
    EXPECT_EQ(controller_->last_text(), "a note worth keeping");
}

TEST_F(ClipboardControllerTest, UnchangedClipboardIsNotReadAgain) {
    copy("sits there");
    cycle(12);
    EXPECT_EQ(clipboard_->text_reads(), 1);
    advance(1s);
    copy("next");
    cycle(3);
    EXPECT_EQ(clipboard_->text_reads(), 2);
}

TEST_F(ClipboardControllerTest, UnreadableClipboardIsReadAgainNextCycle) {
    clipboard_->set_read_error("Clipboard timed out");
    copy("busy owner");
    cycle();
    EXPECT_TRUE(events().empty());
    clipboard_->set_read_error(std::nullopt);
    advance(1s);
    cycle();
    EXPECT_EQ(events(), std::vector<ClipboardEvent>{ClipboardEvent::changed("busy owner")});
}

TEST_F(ClipboardControllerTest, WithoutRepositoryTheEventIsStillSent) {
    build(false);
    log::Capture logs;
    copy("nowhere to store");
    cycle();
    EXPECT_EQ(events(), std::vector<ClipboardEvent>{ClipboardEvent::changed("nowhere to store")});
    EXPECT_EQ(logs.count(log::Level::warn, "No database repository - clipboard not persisted!"), 1u);
    EXPECT_TRUE(rows().empty());
}

TEST_F(ClipboardControllerTest, LogsCarryLengthsNeverTheText) {
    log::Capture logs;
    copy("hunter2-password");
    cycle();
    ASSERT_TRUE(set_clipboard("phone-secret-text"));
    ASSERT_TRUE(set_with_history("ocr-secret-text", "OCR"));
    EXPECT_EQ(logs.count(log::Level::debug, "Clipboard captured: 16 chars"), 1u);
    for (const auto& r : logs.records()) {
        EXPECT_EQ(r.message.find("hunter2"), std::string::npos) << r.message;
        EXPECT_EQ(r.message.find("secret"), std::string::npos) << r.message;
    }
}

// ---- Blocklist ---------------------------------------------------------------------------

TEST(ClipboardBlocklist, PatternTable) {
    struct Case {
        const char* name;
        std::vector<std::string> patterns;
        bool blocked;
    };
    const Case cases[] = {
        {"keepassxc", {"keepassxc"}, true},
        {"keepassxc", {"  KeePass  "}, true},          // trimmed, lower-cased, contained
        {"KeePassXC", {"keepass"}, true},              // the name is lower-cased too
        {"firefox", {""}, false},                      // an empty pattern blocks nothing
        {"firefox", {"   "}, false},
        {"firefox", {"", "fox"}, true},                // the next pattern still counts
        {"firefox", {"chrome", "opera"}, false},
        {"", {"a"}, false},                            // no name: never blocked
        {"ÉDITEUR", {"éditeur"}, true},                // case of letters outside ASCII
        {"gnome-text-editor", {"x"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_blocked_process(c.name, c.patterns), c.blocked);
    }
}

TEST_F(ClipboardControllerTest, BlocklistedOwnerIsIgnoredAndItsTextNotTakenLater) {
    controller_->set_blocklist({" KeePass "});
    log::Capture logs;
    copy("s3cret-from-vault", "KeePassXC");
    cycle();
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(logs.count(log::Level::info, "Clipboard blocked from process 'keepassxc'"), 1u);
    EXPECT_EQ(copies_, 0);

    // The same text, now owned by another program, is still not taken.
    advance(1s);
    copy("s3cret-from-vault", "gedit");
    cycle();
    EXPECT_TRUE(events().empty());

    advance(1s);
    copy("plain note", "gedit");
    cycle();
    EXPECT_EQ(events(), std::vector<ClipboardEvent>{ClipboardEvent::changed("plain note")});
}

TEST_F(ClipboardControllerTest, BlocklistWithUnknownOwnerOrEmptyListBlocksNothing) {
    controller_->set_blocklist({"keepass"});
    clipboard_->copy_from("", "owner unknown");  // no program name
    cycle();
    EXPECT_EQ(events().size(), 1u);

    controller_->set_blocklist({});
    const int queries = clipboard_->owner_queries();
    advance(1s);
    copy("from keepass", "keepassxc");
    cycle();
    EXPECT_EQ(events().size(), 1u);
    EXPECT_EQ(clipboard_->owner_queries(), queries);  // an empty list never asks
}

// ---- Automatic clear ---------------------------------------------------------------------

TEST_F(ClipboardControllerTest, AutoClearEmptiesTheClipboardOnceTheDelayHasPassed) {
    controller_->update_auto_clear(true, 10);
    copy("short-lived");
    cycle();
    events();
    advance(9s);
    cycle_through_clear_check();
    EXPECT_EQ(clipboard_->text(), "short-lived");
    advance(1s);
    log::Capture logs;
    cycle_through_clear_check();
    EXPECT_EQ(clipboard_->text(), std::nullopt);
    EXPECT_EQ(events(), std::vector<ClipboardEvent>{ClipboardEvent::cleared()});
    EXPECT_EQ(logs.count(log::Level::info, "Auto-clearing clipboard (10s elapsed, threshold: 10s)"), 1u);
    EXPECT_EQ(logs.count(log::Level::info, "Clipboard auto-cleared"), 1u);
    EXPECT_EQ(controller_->last_text(), "");

    // Cleared once only; copying the same text again is taken again.
    advance(30s);
    cycle_through_clear_check();
    EXPECT_EQ(clipboard_->clears(), 1);
    copy("short-lived");
    cycle();
    EXPECT_EQ(events(), std::vector<ClipboardEvent>{ClipboardEvent::changed("short-lived")});
}

TEST_F(ClipboardControllerTest, AutoClearWithDelayZeroClearsAtTheNextCheck) {
    controller_->update_auto_clear(true, 0);
    copy("gone soon");
    cycle();
    cycle_through_clear_check();
    EXPECT_EQ(clipboard_->text(), std::nullopt);
}

TEST_F(ClipboardControllerTest, FailedAutoClearIsRetriedAtTheNextCheck) {
    controller_->update_auto_clear(true, 2);
    copy("sticky");
    cycle();
    advance(3s);
    clipboard_->set_clear_error("Clipboard timed out");
    log::Capture logs;
    cycle_through_clear_check();
    EXPECT_EQ(logs.count(log::Level::warn, "Failed to auto-clear clipboard: Clipboard timed out"), 1u);
    EXPECT_EQ(clipboard_->text(), "sticky");
    clipboard_->set_clear_error(std::nullopt);
    advance(2s);
    cycle_through_clear_check();
    EXPECT_EQ(clipboard_->text(), std::nullopt);
    events();
}

TEST_F(ClipboardControllerTest, AutoClearOffOrSwitchedOffClearsNothing) {
    copy("kept");
    cycle();
    advance(60s);
    cycle_through_clear_check();
    EXPECT_EQ(clipboard_->clears(), 0);
    rt_.block_on(apply_controller_settings_task(controller_, false, 5, {"a", "b"}));
    EXPECT_FALSE(controller_->auto_clear_enabled());
    EXPECT_EQ(controller_->auto_clear_delay_secs(), 0u);
    EXPECT_EQ(controller_->blocklist(), (std::vector<std::string>{"a", "b"}));
    rt_.block_on(apply_controller_settings_task(controller_, true, 5, {}));
    EXPECT_TRUE(controller_->auto_clear_enabled());
    EXPECT_EQ(controller_->auto_clear_delay_secs(), 5u);
}

TEST_F(ClipboardControllerTest, AutoClearLeavesATextWrittenInBetween) {
    controller_->update_auto_clear(true, 10);
    copy("password copied by the user");
    cycle();
    advance(5s);
    ASSERT_TRUE(set_clipboard("text from the phone"));  // no history, no delay of its own
    cycle();
    advance(10s);
    cycle_through_clear_check();
    EXPECT_EQ(clipboard_->text(), "text from the phone");
    EXPECT_EQ(clipboard_->clears(), 0);
    advance(30s);
    cycle_through_clear_check();
    EXPECT_EQ(clipboard_->clears(), 0);  // the pending clear was dropped, not kept for later
}

TEST_F(ClipboardControllerTest, AutoClearFollowsTheNewestCopy) {
    controller_->update_auto_clear(true, 10);
    copy("first");
    cycle();
    advance(8s);
    copy("second");
    cycle();
    advance(3s);  // 11 s after the first, 3 s after the second
    cycle_through_clear_check();
    EXPECT_EQ(clipboard_->text(), "second");
    advance(8s);
    cycle_through_clear_check();
    EXPECT_EQ(clipboard_->text(), std::nullopt);
}

// ---- Writes ------------------------------------------------------------------------------

TEST_F(ClipboardControllerTest, SetClipboardWritesWithoutHistoryAndTheMonitorSkipsIt) {
    ASSERT_TRUE(set_clipboard("from the phone"));
    EXPECT_EQ(clipboard_->text(), "from the phone");
    cycle(3);
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(copies_, 1);
    controller_->update_auto_clear(true, 0);
    cycle_through_clear_check();
    EXPECT_EQ(clipboard_->clears(), 0);  // a written text starts no delay
}

TEST_F(ClipboardControllerTest, SetClipboardWithHistoryStoresSendsAndIsNotTakenAgain) {
    ASSERT_TRUE(set_with_history("recognised words", "OCR"));
    EXPECT_EQ(clipboard_->text(), "recognised words");
    EXPECT_EQ(rows(), std::vector<std::string>{"OCR:recognised words"});
    EXPECT_EQ(cache_->len(), 1u);
    EXPECT_EQ(events(), std::vector<ClipboardEvent>{ClipboardEvent::changed("recognised words")});
    cycle(3);
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(rows().size(), 1u);
    EXPECT_EQ(copies_, 0);
}

TEST_F(ClipboardControllerTest, FailedWriteRestoresTheLastTextAndStoresNothing) {
    copy("earlier copy");
    cycle();
    events();
    clipboard_->set_write_error("Clipboard timed out");

    auto plain = set_clipboard("lost text");
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().message(), "Failed to set clipboard: Clipboard timed out");
    EXPECT_EQ(controller_->last_text(), "earlier copy");

    auto with_history = set_with_history("lost ocr text", "OCR");
    ASSERT_FALSE(with_history);
    EXPECT_EQ(with_history.error().message(), "Failed to set clipboard: Clipboard timed out");
    EXPECT_EQ(controller_->last_text(), "earlier copy");
    EXPECT_EQ(rows(), std::vector<std::string>{"Windows:earlier copy"});
    EXPECT_EQ(cache_->len(), 1u);
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(copies_, 1);
}

// ---- Monitoring task ---------------------------------------------------------------------

TEST_F(ClipboardControllerTest, MonitoringTaskRunsUntilStoppedAndStartsOnce) {
    ClipboardControllerOptions options;
    options.poll_interval = 10ms;
    controller_ = ClipboardController::create(clipboard_, 30, options);
    controller_->set_repository(repo_);
    auto rx = controller_->subscribe();
    log::Capture logs;
    controller_->start_monitoring();
    controller_->start_monitoring();
    EXPECT_EQ(logs.count(log::Level::info, "Starting clipboard monitoring..."), 1u);
    EXPECT_EQ(logs.count(log::Level::info, "Database repository attached: true"), 1u);
    copy("while running");
    auto got = test::next_broadcast(rt_, rx, 5s);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, ClipboardEvent::changed("while running"));
    controller_->stop_monitoring();
    EXPECT_TRUE(wait_for([&] { return logs.count(log::Level::info, "Clipboard monitoring loop ended") == 1; }));
    EXPECT_EQ(logs.count(log::Level::info, "Clipboard monitor loop started (poll: 10ms, debounce: 300ms)"), 1u);
}

// ---- Paste detection and clear after paste -----------------------------------------------

TEST(PasteStroke, CountsCtrlVAndShiftInsertWhateverElseIsHeld) {
    using namespace platform;
    struct Case {
        KeyStroke stroke;
        bool paste;
    };
    const Case cases[] = {
        {{'v', kModControl}, true},
        {{'v', kModControl | kModShift}, true},
        {{key::insert, kModShift}, true},
        {{key::insert, kModShift | kModControl}, true},
        {{'v', 0}, false},
        {{'v', kModShift}, false},
        {{key::insert, kModControl}, false},  // Ctrl+Insert copies
        {{key::insert, 0}, false},
        {{'c', kModControl}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_paste_stroke(c.stroke), c.paste) << c.stroke.keysym << "/" << c.stroke.modifiers;
}

TEST(PasteMonitorTest, ReportsEachPasteUntilStopped) {
    test::FakeKeyboardObserver* observer = nullptr;
    auto factory = [&](std::string name, platform::KeyStrokeHandler handler)
        -> Result<std::unique_ptr<platform::KeyboardObserver>> {
        auto o = std::make_unique<test::FakeKeyboardObserver>(std::move(handler), std::move(name));
        observer = o.get();
        return std::unique_ptr<platform::KeyboardObserver>(std::move(o));
    };
    auto [tx, rx] = paste_channel();
    log::Capture logs;
    PasteMonitor monitor = PasteMonitor::start(std::move(tx), factory);
    ASSERT_NE(observer, nullptr);
    EXPECT_EQ(observer->thread_name(), "paste-monitor");
    EXPECT_TRUE(monitor.is_watching());
    EXPECT_EQ(logs.count(log::Level::info, "PasteMonitor started"), 1u);

    observer->type({'v', platform::kModControl});
    observer->type({'v', 0});
    observer->type({platform::key::insert, platform::kModShift});
    EXPECT_TRUE(rx.try_recv());
    EXPECT_TRUE(rx.try_recv());
    EXPECT_FALSE(rx.try_recv());

    observer->type({'v', platform::kModControl | platform::kModShift});
    EXPECT_TRUE(rx.try_recv());
    monitor.stop();
    EXPECT_FALSE(monitor.is_watching());
    EXPECT_EQ(logs.count(log::Level::info, "PasteMonitor stop requested"), 1u);
    EXPECT_TRUE(rx.is_closed());  // the relay on the other end ends
}

TEST(PasteMonitorTest, ObserverFailureIsAWarningAndDetectsNothing) {
    auto factory = [](std::string, platform::KeyStrokeHandler) -> Result<std::unique_ptr<platform::KeyboardObserver>> {
        return fail("Cannot open display");
    };
    auto [tx, rx] = paste_channel();
    log::Capture logs;
    PasteMonitor monitor = PasteMonitor::start(std::move(tx), factory);
    EXPECT_FALSE(monitor.is_watching());
    EXPECT_EQ(logs.count(log::Level::warn, "PasteMonitor: keyboard observer failed: Cannot open display"), 1u);
    monitor.stop();
}

TEST_F(ClipboardControllerTest, PasteClearsTheClipboardWhenSwitchedOn) {
    controller_->set_clear_after_paste(true);
    copy("paste me once");
    cycle();
    events();
    auto [tx, rx] = paste_channel();
    spawn(paste_relay_task(std::move(rx), controller_));
    log::Capture logs;
    ASSERT_EQ(tx.try_send(PasteNotification{}), SendStatus::ok);
    auto got = test::next_broadcast(rt_, *rx_, 5s);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, ClipboardEvent::cleared());
    EXPECT_EQ(clipboard_->text(), std::nullopt);
    EXPECT_EQ(controller_->last_text(), "");
    // The line follows the event.
    EXPECT_TRUE(wait_for([&] { return logs.count(log::Level::info, "Clipboard cleared after paste") == 1; }));
    EXPECT_EQ(rows().size(), 1u);  // the history entry stays
}

TEST_F(ClipboardControllerTest, PasteWithClearAfterPasteOffLeavesTheClipboard) {
    copy("stays");
    rt_.block_on(clear_after_paste_task(controller_->paste_clear_handles()));
    EXPECT_EQ(clipboard_->text(), "stays");
    EXPECT_EQ(clipboard_->text_reads(), 0);  // ends before it even looks
}

TEST_F(ClipboardControllerTest, TextCopiedBetweenPasteAndClearStays) {
    controller_->set_clear_after_paste(true);
    copy("pasted text");
    auto handles = controller_->paste_clear_handles();
    handles.delay = 300ms;
    log::Capture logs;
    spawn(clear_after_paste_task(handles));
    ASSERT_TRUE(wait_for([&] { return clipboard_->text_reads() >= 1; }));  // the paste's snapshot
    copy("copied in between");
    ASSERT_TRUE(wait_for([&] { return logs.contains("Clipboard changed since the paste"); }));
    EXPECT_EQ(clipboard_->text(), "copied in between");
    EXPECT_EQ(clipboard_->clears(), 0);
    EXPECT_TRUE(events().empty());
}

TEST_F(ClipboardControllerTest, FailedClearAfterPasteIsAWarningAndKeepsTheLastText) {
    controller_->set_clear_after_paste(true);
    copy("still here");
    cycle();
    events();
    clipboard_->set_clear_error("Clipboard timed out");
    log::Capture logs;
    rt_.block_on(clear_after_paste_task(controller_->paste_clear_handles()));
    EXPECT_EQ(logs.count(log::Level::warn, "Failed to clear clipboard after paste: Clipboard timed out"), 1u);
    EXPECT_EQ(controller_->last_text(), "still here");
    EXPECT_TRUE(events().empty());
}

// ---- Paste injection ---------------------------------------------------------------------

TEST(InjectPaste, TypesCtrlVOnlyIntoThePreviousWindow) {
    const InjectPasteOptions quick{0ms, 50ms};
    using platform::KeyInput;
    const std::vector<KeyInput> ctrl_v = {{platform::key::control_l, true}, {'v', true}, {'v', false},
                                          {platform::key::control_l, false}};
    {
        test::FakeInputInjection input;
        input.set_active_window(42);
        EXPECT_TRUE(inject_paste(input, 42, quick));
        EXPECT_EQ(input.sent(), ctrl_v);
    }
    {
        test::FakeInputInjection input;
        input.set_active_window(7);  // another window took the focus
        log::Capture logs;
        EXPECT_FALSE(inject_paste(input, 42, quick));
        EXPECT_TRUE(input.sent().empty());
        EXPECT_TRUE(logs.contains("Paste not injected"));
    }
    {
        test::FakeInputInjection input;
        input.set_active_window(7);
        EXPECT_FALSE(inject_paste(input, 0, quick));  // nothing was active before
        EXPECT_TRUE(input.sent().empty());
    }
}

// ---- Fingerprint -------------------------------------------------------------------------

TEST(ImageFingerprint, SipHash13OverSizeAndEveryPixelByte) {
    // Values from an independent SipHash-1-3 (keys 0) over the same byte strings.
    EXPECT_EQ(image_fingerprint(RgbaImage(2, 1, {1, 2, 3, 4, 5, 6, 7, 8})), 0x9bde0170af156c85ull);
    std::vector<uint8_t> px(24);
    for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t(i);
    EXPECT_EQ(image_fingerprint(RgbaImage(3, 2, px)), 0xae98ddad588d3addull);

    // Two screenshots of one area that differ only past the first 512 bytes differ.
    RgbaImage a(100, 100), b(100, 100);
    b.pixels[39000] = 1;
    EXPECT_NE(image_fingerprint(a), image_fingerprint(b));
    EXPECT_NE(image_fingerprint(RgbaImage(10, 20)), image_fingerprint(RgbaImage(20, 10)));
}

}  // namespace
}  // namespace moxu
