// The keyboard observer against a real X server: xdotool types, a second client's focused
// window shows whether keys still reach the program they were meant for.

#include "platform/keyboard_observer.h"

#include <gtest/gtest.h>

#include "core/channels.h"
#include "platform/x11_input_test_support.h"

#include <X11/keysym.h>

#include <filesystem>
#include <fstream>

namespace moxu::platform {
namespace {

using test::eventually;
using test::OtherClient;
using test::xdotool;

// X gives the modifier keysyms one continuous block, from left Shift to right Hyper at 0xffee,
// with Control, Caps Lock, Meta, Alt and Super in between.
bool is_modifier_key(uint32_t keysym) { return keysym >= key::shift_l && keysym <= 0xffee; }

// Strokes travel from the observer's handler through an unbounded channel to the test, while
// other_ plays the focused program that the keys are meant for.
class KeyboardObserverTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto [tx, rx] = unbounded_channel<KeyStroke>();
        strokes_ = std::make_unique<MpscReceiver<KeyStroke>>(std::move(rx));
        // The handler owns the sending end of the channel, so the sender lives as long as the
        // handler does.
        auto started = start_keyboard_observer("paste-monitor", [tx = std::move(tx)](const KeyStroke& s) mutable {
            tx.try_send(s);
        });
        ASSERT_TRUE(started) << started.error().render();
        observer_ = std::move(*started);
        other_.open_window();
        other_.focus();
    }

    // The next stroke of a key that is not itself a modifier.
    std::optional<KeyStroke> next_stroke() {
        std::optional<KeyStroke> found;
        // Typing Ctrl+V also presses Control, which is a key of its own, so modifier strokes are
        // thrown away on the way to the next real key. Strokes behind the one found stay in the
        // channel for the next call. The result is nullopt if none arrives in time.
        eventually([&] {
            while (auto s = strokes_->try_recv())
                if (!is_modifier_key(s->keysym)) {
                    found = s;
                    return true;
                }
            return false;
        });
        return found;
    }

    // Members are destroyed in reverse order, so observer_ stops before the receiver that its
    // handler feeds is gone.
    std::unique_ptr<MpscReceiver<KeyStroke>> strokes_;
    std::unique_ptr<KeyboardObserver> observer_;
    OtherClient other_;
};

TEST_F(KeyboardObserverTest, SeesKeysWithTheirModifiersWithoutTakingThem) {
    ASSERT_EQ(xdotool("key ctrl+v shift+Insert v ctrl+Insert ctrl+shift+v"), 0);
    // How the paste monitor reads them: Ctrl+V and Shift+Insert are pastes, V and Ctrl+Insert not.
    struct Expected {
        KeyStroke stroke;
        bool paste;
    };
    // Shift does not change the reported letter: Ctrl+Shift+V still comes as lower-case 'v', and
    // Shift shows only in the modifiers.
    const Expected expected[] = {
        {{'v', kModControl}, true},
        {{key::insert, kModShift}, true},
        {{'v', 0}, false},
        {{key::insert, kModControl}, false},
        {{'v', kModControl | kModShift}, true},
    };
    for (const Expected& e : expected) {
        auto s = next_stroke();
        ASSERT_TRUE(s.has_value());
        EXPECT_EQ(*s, e.stroke);
        // The modifiers are tested with a mask, so extra ones do no harm: Ctrl+Shift+V still
        // counts as a paste, while Ctrl+Insert lacks the Shift bit and does not.
        const bool paste = (s->keysym == 'v' && (s->modifiers & kModControl)) ||
                           (s->keysym == key::insert && (s->modifiers & kModShift));
        EXPECT_EQ(paste, e.paste);
    }
    // The focused program still got every key.
    std::vector<OtherClient::Key> before;
    // F5 marks the end. Keys reach the window in order, so once F5 is there, the earlier presses
    // are in before.
    ASSERT_EQ(xdotool("key F5"), 0);
    ASSERT_TRUE(other_.wait_for_key_press(XK_F5, &before));
    size_t v_presses = 0;
    for (const auto& k : before) v_presses += k.keysym == XK_v;
    // Ctrl+V, plain V and Ctrl+Shift+V make three; the two Insert strokes do not count.
    EXPECT_EQ(v_presses, 3u);
}

TEST_F(KeyboardObserverTest, PrintTakeoverKeepsPrintScreenFromOtherPrograms) {
    ASSERT_TRUE(observer_->set_print_takeover(true));
    EXPECT_TRUE(observer_->print_takeover());
    // The final A is not taken over, so its arrival shows that both Print strokes would have
    // reached the window by then.
    ASSERT_EQ(xdotool("key Print ctrl+Print a"), 0);
    std::vector<OtherClient::Key> before;
    ASSERT_TRUE(other_.wait_for_key_press(XK_a, &before));
    for (const auto& k : before) EXPECT_NE(k.keysym, KeySym(XK_Print));
    // Keys kept from other programs still go to the handler, with and without a modifier.
    EXPECT_EQ(next_stroke(), (KeyStroke{key::print, 0}));
    EXPECT_EQ(next_stroke(), (KeyStroke{key::print, kModControl}));

    ASSERT_TRUE(observer_->set_print_takeover(false));
    EXPECT_FALSE(observer_->print_takeover());
    ASSERT_EQ(xdotool("key Print"), 0);
    EXPECT_TRUE(other_.wait_for_key_press(XK_Print));
}

TEST_F(KeyboardObserverTest, TakeoverFailsWhileAnotherProgramHoldsPrintScreen) {
    Display* d = other_.display();
    const KeyCode print = XKeysymToKeycode(d, XK_Print);
    // AnyModifier claims the key in every modifier combination, so any grab of Print by the
    // observer collides with it.
    XGrabKey(d, print, AnyModifier, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
    XSync(d, False);
    EXPECT_FALSE(observer_->set_print_takeover(true));
    // A refused takeover must leave the observer in its earlier state, so that a later attempt can
    // still succeed.
    EXPECT_FALSE(observer_->print_takeover());
    XUngrabKey(d, print, AnyModifier, DefaultRootWindow(d));
    XSync(d, False);
    EXPECT_TRUE(observer_->set_print_takeover(true));
}

TEST(KeyboardObserverLifetime, StoppingLeavesNoThreadConnectionOrGrab) {
    const size_t threads = test::thread_count();
    const size_t fds = test::open_fd_count();
    {
        auto observer = start_keyboard_observer("paste-monitor", [](const KeyStroke&) {});
        ASSERT_TRUE(observer);
        ASSERT_TRUE((*observer)->set_print_takeover(true));
        EXPECT_EQ(test::thread_count(), threads + 1);
        bool named = false;
        // Linux lists each thread of the process as a directory here, with its name in comm. Names
        // are cut to 15 characters; "paste-monitor" has 13 and fits whole.
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            std::getline(comm, name);
            named = named || name == "paste-monitor";
        }
        EXPECT_TRUE(named);
    }
    // A joined thread leaves /proc a moment after the join returns.
    EXPECT_TRUE(test::eventually([&] { return test::thread_count() == threads; }));
    EXPECT_EQ(test::open_fd_count(), fds);

    OtherClient other;
    other.open_window();
    other.focus();
    ASSERT_EQ(xdotool("key Print"), 0);
    // A grab that outlived the observer would keep Print from this window.
    EXPECT_TRUE(other.wait_for_key_press(XK_Print));
}

}  // namespace
}  // namespace moxu::platform
