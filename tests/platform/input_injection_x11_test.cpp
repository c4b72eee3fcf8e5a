// Synthetic input and the active window against a real X server. There is no window manager
// on the test display: the EWMH property is set by the test where it plays one.

#include "platform/input_injection.h"

#include <gtest/gtest.h>

#include "platform/x11_input_test_support.h"

#include <X11/Xatom.h>
#include <X11/keysym.h>

namespace moxu::platform {
namespace {

using test::OtherClient;

class InputInjectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto created = create_input_injection();
        ASSERT_TRUE(created) << created.error().render();
        input_ = std::move(*created);
    }
    std::unique_ptr<InputInjection> input_;
};

TEST_F(InputInjectionTest, CtrlVReachesTheFocusedWindow) {
    OtherClient target;
    target.open_window();
    target.focus();
    const KeyInput paste[] = {{key::control_l, true}, {'v', true}, {'v', false}, {key::control_l, false}};
    ASSERT_TRUE(input_->send_keys(paste));

    const auto v = target.wait_for_key_press(XK_v);
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->state & ControlMask);
}

TEST_F(InputInjectionTest, KeyStateFollowsTheKeys) {
    const KeyInput down[] = {{key::shift_l, true}, {key::print, true}};
    const KeyInput up[] = {{key::print, false}, {key::shift_l, false}};
    EXPECT_FALSE(input_->is_key_down(key::shift_l));
    ASSERT_TRUE(input_->send_keys(down));
    EXPECT_TRUE(input_->is_key_down(key::shift_l));
    EXPECT_TRUE(input_->is_key_down(key::print));
    EXPECT_FALSE(input_->is_key_down(key::shift_r));
    ASSERT_TRUE(input_->send_keys(up));
    EXPECT_FALSE(input_->is_key_down(key::shift_l));
    EXPECT_FALSE(input_->is_key_down(key::print));
}

TEST_F(InputInjectionTest, AKeyNotOnTheKeyboardSendsNothing) {
    const KeyInput keys[] = {{key::shift_l, true}, {0x1002603, true}};  // U+2603 has no key here
    auto r = input_->send_keys(keys);
    ASSERT_FALSE(r);
    EXPECT_FALSE(input_->is_key_down(key::shift_l));
}

TEST_F(InputInjectionTest, ActiveWindowFromTheWindowManagerOrTheFocus) {
    OtherClient a;
    OtherClient b;
    a.open_window(10, 10);
    b.open_window(300, 10);
    Display* d = a.display();
    const Atom net_active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);

    // A window manager keeps _NET_ACTIVE_WINDOW; it wins over the focus.
    b.focus();
    const unsigned long value = a.window();
    XChangeProperty(d, DefaultRootWindow(d), net_active, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&value), 1);
    XSync(d, False);
    EXPECT_EQ(input_->active_window(), WindowId(a.window()));

    // Without one, the focus window is the active one.
    XDeleteProperty(d, DefaultRootWindow(d), net_active);
    XSync(d, False);
    EXPECT_EQ(input_->active_window(), WindowId(b.window()));

    // Activating gives the focus back to a window.
    ASSERT_TRUE(input_->activate_window(a.window()));
    Window focus = None;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    EXPECT_EQ(focus, a.window());
    EXPECT_EQ(input_->active_window(), WindowId(a.window()));

    EXPECT_FALSE(input_->activate_window(0x7ffffff0));  // no such window
}

TEST_F(InputInjectionTest, ActivationGoesThroughAWindowManagerWhenOneRuns) {
    // The test plays an EWMH window manager: it announces itself on the root window and takes
    // the root's substructure redirect, which is where activation requests arrive.
    OtherClient wm;
    OtherClient app;
    app.open_window(50, 50);
    Display* d = wm.display();
    const Window root = DefaultRootWindow(d);
    const Window check = XCreateSimpleWindow(d, root, 0, 0, 1, 1, 0, 0, 0);
    const Atom supporting = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    const Atom supported = XInternAtom(d, "_NET_SUPPORTED", False);
    const Atom net_active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    XChangeProperty(d, root, supporting, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&check),
                    1);
    XChangeProperty(d, root, supported, XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&net_active),
                    1);
    XSelectInput(d, root, SubstructureRedirectMask | SubstructureNotifyMask);
    XSync(d, False);

    ASSERT_TRUE(input_->activate_window(app.window()));
    bool asked = false;
    ASSERT_TRUE(test::eventually([&] {
        while (XPending(d) > 0) {
            XEvent ev;
            XNextEvent(d, &ev);
            if (ev.type == ClientMessage && ev.xclient.message_type == net_active && ev.xclient.window == app.window())
                asked = ev.xclient.data.l[0] == 2;  // as a pager: not refused as focus stealing
        }
        return asked;
    }));

    XSelectInput(d, root, NoEventMask);
    XDeleteProperty(d, root, supporting);
    XDeleteProperty(d, root, supported);
    XDestroyWindow(d, check);
    XSync(d, False);
}

TEST(InputInjectionLifetime, LeavesNoConnectionBehind) {
    const size_t fds = test::open_fd_count();
    const size_t threads = test::thread_count();
    {
        auto input = create_input_injection();
        ASSERT_TRUE(input);
        EXPECT_FALSE((*input)->is_key_down(key::control_l));
    }
    EXPECT_EQ(test::open_fd_count(), fds);
    // A joined thread leaves /proc a moment after the join returns.
    EXPECT_TRUE(test::eventually([&] { return test::thread_count() == threads; }));
}

}  // namespace
}  // namespace moxu::platform
