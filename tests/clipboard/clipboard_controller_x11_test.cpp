// The clipboard controller and the paste handling on a real X server: xclip is the program that
// copies, xdotool the user who pastes, and a second client's windows the programs pasted into.
#include <gtest/gtest.h>

#include <X11/keysym.h>
#include <poll.h>

#include <atomic>
#include <thread>

#include "clipboard/clipboard_cache.h"
#include "clipboard/clipboard_controller.h"
#include "clipboard/paste_monitor.h"
#include "core/log.h"
#include "core/runtime.h"
#include "database/clipboard_repo.h"
#include "database/repository_fixture.h"
#include "platform/system_clipboard.h"
#include "platform/x11_input_test_support.h"
#include "platform/system_clipboard_x11_test_helpers.h"
#include "support/broadcast_wait.h"

// After the program's headers: Xlib defines Status.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace moxu {
namespace {

using namespace std::chrono_literals;
using testx11::Child;

// The real clipboard, counting the texts read through it, so a test knows when a task has
// looked.
class CountingClipboard final : public SystemClipboard {
public:
    explicit CountingClipboard(std::unique_ptr<SystemClipboard> real) : real_(std::move(real)) {}
    Result<std::optional<std::string>> read_text(std::chrono::milliseconds t) override {
        auto r = real_->read_text(t);
        ++text_reads;
        return r;
    }
    Result<std::optional<ClipboardImage>> read_image(std::chrono::milliseconds t) override { return real_->read_image(t); }
    Result<void> write_text(std::string text, std::chrono::milliseconds t) override {
        return real_->write_text(std::move(text), t);
    }
    Result<void> write_image(const RgbaImage& image, std::chrono::milliseconds t) override {
        return real_->write_image(image, t);
    }
    Result<void> clear(std::chrono::milliseconds t) override { return real_->clear(t); }
    uint64_t change_count() const override { return real_->change_count(); }
    std::optional<std::string> owner_process_name(std::chrono::milliseconds t) override {
        return real_->owner_process_name(t);
    }
    bool marked_secret(std::chrono::milliseconds t) override { return real_->marked_secret(t); }
    std::atomic<int> text_reads{0};

private:
    std::unique_ptr<SystemClipboard> real_;
};

// xclip in the foreground serving `text` until it loses the clipboard or is ended by its pid.
Child xclip_copy(const std::string& text) {
    return Child::start({"xclip", "-quiet", "-selection", "clipboard", "-i"}, text);
}

// A program that copies `text` and, when `hint` is given, also offers the target password
// managers set ("x-kde-passwordManagerHint") with that value. Its own X connection and thread;
// it owns the clipboard until another program takes it or the object goes.
class MarkedCopier {
public:
    MarkedCopier(std::string text, std::optional<std::string> hint) : text_(std::move(text)), hint_(std::move(hint)) {
        display_ = XOpenDisplay(nullptr);
        if (!display_) return;
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
        clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
        targets_ = XInternAtom(display_, "TARGETS", False);
        utf8_ = XInternAtom(display_, "UTF8_STRING", False);
        hint_atom_ = XInternAtom(display_, "x-kde-passwordManagerHint", False);
        XSetSelectionOwner(display_, clipboard_, window_, CurrentTime);
        XFlush(display_);
        thread_ = std::thread([this] { serve(); });
    }
    ~MarkedCopier() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (display_) XCloseDisplay(display_);
    }
    MarkedCopier(const MarkedCopier&) = delete;
    MarkedCopier& operator=(const MarkedCopier&) = delete;

private:
    void serve() {
        while (!stop_) {
            pollfd fd{ConnectionNumber(display_), POLLIN, 0};
            if (XPending(display_) == 0 && ::poll(&fd, 1, 50) <= 0) continue;
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type != SelectionRequest) continue;
            const XSelectionRequestEvent& request = event.xselectionrequest;
            XSelectionEvent reply{};
            reply.type = SelectionNotify;
            reply.requestor = request.requestor;
            reply.selection = request.selection;
            reply.target = request.target;
            reply.time = request.time;
            reply.property = request.property == None ? request.target : request.property;
            std::vector<Atom> offered{targets_, utf8_};
            if (hint_) offered.push_back(hint_atom_);
            if (request.target == targets_) {
                XChangeProperty(display_, request.requestor, reply.property, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(offered.data()), int(offered.size()));
            } else if (request.target == utf8_ || (hint_ && request.target == hint_atom_)) {
                const std::string& data = request.target == utf8_ ? text_ : *hint_;
                XChangeProperty(display_, request.requestor, reply.property, request.target, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(data.data()), int(data.size()));
            } else {
                reply.property = None;
            }
            XSendEvent(display_, request.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
            XFlush(display_);
        }
    }

    std::string text_;
    std::optional<std::string> hint_;
    Display* display_ = nullptr;
    Window window_ = 0;
    Atom clipboard_ = 0, targets_ = 0, utf8_ = 0, hint_atom_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class ClipboardControllerX11Test : public test::RepositoryTest {
protected:
    void SetUp() override {
        RepositoryTest::SetUp();
        auto real = open_system_clipboard();
        ASSERT_TRUE(real) << real.error().render();
        clipboard_ = std::make_shared<CountingClipboard>(std::move(*real));
        repo_ = std::make_shared<database::ClipboardRepository>(connection_);
        cache_ = std::make_shared<ClipboardCache>(30);
        ClipboardControllerOptions options;
        options.poll_interval = 100ms;
        controller_ = ClipboardController::create(clipboard_, 30, options);
        controller_->set_repository(repo_);
        controller_->set_cache(cache_);
        rx_.emplace(controller_->subscribe());
    }
    void TearDown() override {
        if (controller_) controller_->stop_monitoring();
    }

    // Waits for xclip to own the clipboard.
    Child copy_and_wait(const std::string& text) {
        const uint64_t before = clipboard_->change_count();
        Child child = xclip_copy(text);
        EXPECT_TRUE(test::eventually([&] { return clipboard_->change_count() > before; })) << "xclip never took it";
        return child;
    }

    std::optional<std::string> clipboard_text() {
        auto t = clipboard_->read_text(2s);
        return t ? *t : std::nullopt;
    }

    // The next paste the monitor reports.
    bool next_paste(PasteReceiver& rx) {
        return rt_.block_on([](PasteReceiver& r) -> asio::awaitable<bool> {
            std::vector<asio::awaitable<void>> branches;
            branches.push_back(r.ready());
            branches.push_back(sleep_for(5s));
            co_await select(std::move(branches));
            co_return r.try_recv().has_value();
        }(rx));
    }

    Runtime rt_{2, 2};
    std::shared_ptr<CountingClipboard> clipboard_;
    std::shared_ptr<database::ClipboardRepository> repo_;
    std::shared_ptr<ClipboardCache> cache_;
    std::shared_ptr<ClipboardController> controller_;
    std::optional<BroadcastReceiver<ClipboardEvent>> rx_;
};

TEST_F(ClipboardControllerX11Test, CopyByAnotherProgramBecomesRowCacheEntryAndEvent) {
    controller_->start_monitoring();
    Child xclip = copy_and_wait("copied with xclip");
    auto got = test::next_broadcast(rt_, *rx_, 5s);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, ClipboardEvent::changed("copied with xclip"));

    auto rows = repo_->list_all();
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].second.text_content, "copied with xclip");
    EXPECT_EQ((*rows)[0].second.source, "Windows");
    const auto sealed = cache_->snapshot();
    ASSERT_EQ(sealed.size(), 1u);
    EXPECT_EQ(sealed[0].db_id, (*rows)[0].first);
    const std::string raw(sealed[0].ciphertext.begin(), sealed[0].ciphertext.end());
    EXPECT_EQ(raw.find("xclip"), std::string::npos);
    EXPECT_EQ(cache_->items(5).at(0).second.text_content, "copied with xclip");
}

TEST_F(ClipboardControllerX11Test, CopyByABlocklistedProgramIsIgnored) {
    controller_->set_blocklist({" XCLIP "});
    log::Capture logs;
    controller_->start_monitoring();
    {
        Child xclip = copy_and_wait("from a password manager");
        ASSERT_TRUE(test::eventually([&] { return logs.count(log::Level::info, "Clipboard blocked from process 'xclip'") == 1; }));
    }
    // As xclip is mostly run: it forks after taking the clipboard and its first process ends,
    // so the X server's record of it names a process that is gone.
    const uint64_t before = clipboard_->change_count();
    ASSERT_EQ(std::system("printf 'from a forking copier' | xclip -selection clipboard -i"), 0);
    EXPECT_TRUE(test::eventually([&] { return clipboard_->change_count() > before; })) << "xclip never took it";
    EXPECT_TRUE(test::eventually([&] { return logs.count(log::Level::info, "Clipboard blocked from process 'xclip'") == 2; }));
    // Taking the clipboard ends the forked xclip.
    ASSERT_TRUE(clipboard_->write_text("ours", 2s));

    EXPECT_TRUE(std::holds_alternative<Empty>(rx_->try_recv()));
    auto rows = repo_->list_all();
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->empty());
}

TEST_F(ClipboardControllerX11Test, ACopyAPasswordManagerMarkedSecretIsNotKept) {
    log::Capture logs;
    controller_->start_monitoring();
    {
        const uint64_t before = clipboard_->change_count();
        MarkedCopier secret("hunter2 from the vault", "secret");
        ASSERT_TRUE(test::eventually([&] { return clipboard_->change_count() > before; }));
        EXPECT_TRUE(clipboard_->marked_secret(2s));
        ASSERT_TRUE(test::eventually([&] {
            return logs.count(log::Level::info,
                              "Clipboard blocked: marked secret by its owner (x-kde-passwordManagerHint)") == 1;
        }));
        ASSERT_TRUE(clipboard_->write_text("ours", 2s));
    }
    EXPECT_TRUE(std::holds_alternative<Empty>(rx_->try_recv()));
    // Any other value of the mark, or none, is an ordinary copy.
    for (std::optional<std::string> hint : {std::optional<std::string>("accepted"), std::optional<std::string>()}) {
        const uint64_t before = clipboard_->change_count();
        MarkedCopier plain("an ordinary " + hint.value_or("unmarked") + " copy", hint);
        ASSERT_TRUE(test::eventually([&] { return clipboard_->change_count() > before; }));
        EXPECT_FALSE(clipboard_->marked_secret(2s));
        auto got = test::next_broadcast(rt_, *rx_, 5s);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, ClipboardEvent::changed("an ordinary " + hint.value_or("unmarked") + " copy"));
    }
    auto rows = repo_->list_all();
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    for (const auto& [id, item] : *rows) EXPECT_EQ(item.text_content.value_or("").find("hunter2"), std::string::npos);
}

TEST_F(ClipboardControllerX11Test, CtrlVEmptiesTheClipboardHalfASecondLaterWhenSwitchedOn) {
    controller_->set_clear_after_paste(true);
    controller_->start_monitoring();
    Child xclip = copy_and_wait("paste once");
    ASSERT_TRUE(test::next_broadcast(rt_, *rx_, 5s));  // taken into the history

    auto [tx, rx] = paste_channel();
    PasteMonitor monitor = PasteMonitor::start(std::move(tx));
    ASSERT_TRUE(monitor.is_watching());
    spawn(paste_relay_task(std::move(rx), controller_));
    const auto pasted_at = std::chrono::steady_clock::now();
    ASSERT_EQ(test::xdotool("key ctrl+v"), 0);
    auto got = test::next_broadcast(rt_, *rx_, 5s);
    const auto elapsed = std::chrono::steady_clock::now() - pasted_at;
    monitor.stop();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, ClipboardEvent::cleared());
    EXPECT_GE(elapsed, 450ms);
    EXPECT_LT(elapsed, 3s);
    EXPECT_EQ(clipboard_text(), std::nullopt);
    auto rows = repo_->list_all();
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), 1u);  // the history keeps the entry
}

TEST_F(ClipboardControllerX11Test, ShiftInsertIsAPasteAndWithTheSwitchOffNothingIsCleared) {
    Child xclip = copy_and_wait("stays after paste");
    auto [tx, rx] = paste_channel();
    PasteMonitor monitor = PasteMonitor::start(std::move(tx));
    ASSERT_EQ(test::xdotool("key shift+Insert"), 0);
    ASSERT_TRUE(next_paste(rx));
    rt_.block_on(clear_after_paste_task(controller_->paste_clear_handles()));
    monitor.stop();
    EXPECT_EQ(clipboard_text(), "stays after paste");
}

TEST_F(ClipboardControllerX11Test, TextCopiedBetweenPasteAndClearSurvives) {
    controller_->set_clear_after_paste(true);
    Child first = copy_and_wait("pasted text");
    auto [tx, rx] = paste_channel();
    PasteMonitor monitor = PasteMonitor::start(std::move(tx));
    ASSERT_EQ(test::xdotool("key ctrl+v"), 0);
    ASSERT_TRUE(next_paste(rx));
    monitor.stop();

    log::Capture logs;
    const int reads = clipboard_->text_reads.load();
    spawn(clear_after_paste_task(controller_->paste_clear_handles()));
    ASSERT_TRUE(test::eventually([&] { return clipboard_->text_reads.load() > reads; }));  // it noted the paste
    Child second = copy_and_wait("copied in between");
    ASSERT_TRUE(test::eventually([&] { return logs.contains("Clipboard changed since the paste"); }));
    EXPECT_EQ(clipboard_text(), "copied in between");
    EXPECT_TRUE(std::holds_alternative<Empty>(rx_->try_recv()));
}

TEST_F(ClipboardControllerX11Test, InjectedPasteReachesThePreviousWindowOnly) {
    auto input = platform::create_input_injection();
    ASSERT_TRUE(input) << input.error().render();
    test::OtherClient editor;
    editor.open_window(10, 10);
    editor.focus();
    ASSERT_TRUE(test::eventually([&] { return (*input)->active_window() == platform::WindowId(editor.window()); }));
    const platform::WindowId previous = *(*input)->active_window();
    editor.drain_key_presses();

    EXPECT_TRUE(inject_paste(**input, previous, {50ms, 1s}));
    auto key = editor.wait_for_key_press(XK_v);
    ASSERT_TRUE(key);
    EXPECT_TRUE(key->state & ControlMask);

    // Another window took the focus: nothing is typed anywhere.
    test::OtherClient intruder;
    intruder.open_window(300, 10);
    intruder.focus();
    ASSERT_TRUE(test::eventually([&] { return (*input)->active_window() == platform::WindowId(intruder.window()); }));
    log::Capture logs;
    EXPECT_FALSE(inject_paste(**input, previous, {0ms, 200ms}));
    EXPECT_TRUE(logs.contains("Paste not injected"));
    for (const auto& k : intruder.drain_key_presses()) EXPECT_NE(k.keysym, KeySym(XK_v));
    for (const auto& k : editor.drain_key_presses()) EXPECT_NE(k.keysym, KeySym(XK_v));
}

}  // namespace
}  // namespace moxu
