#pragma once

// The X side of the tray for tests: a real XEmbed system tray (Debian's `trayer`) on the test's
// X server, started and ended by its pid, and the pointer driven with xdotool while the test's
// main context keeps running (the tray and its popup live there). Finds the tray's GTK windows
// (the docked icon, the popup menu and its entries) on screen.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ui/tray_panel.h"
#include "support/child_process.h"

// Last: Xlib defines macros (Status, None) that clash with the names above.
#include <X11/Xlib.h>
#undef Status
#undef None

extern char** environ;

namespace moxu::test {

// Whether an XEmbed tray manages the default screen of the display in $DISPLAY.
inline bool system_tray_managed() {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return false;
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display));
    const bool owned = XGetSelectionOwner(display, XInternAtom(display, name.c_str(), False)) != 0;
    XCloseDisplay(display);
    return owned;
}

// Starts a program with the test's environment, its output thrown away; the pid, or -1.
inline pid_t spawn_quietly(const std::vector<std::string>& args) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// A real XEmbed system tray along the bottom edge of the screen, as a classic panel has.
class Trayer {
public:
    Trayer() {
        pid_ = spawn_quietly({"/usr/bin/trayer", "--edge", "bottom", "--align", "left", "--widthtype", "pixel",
                              "--width", "200", "--height", "32", "--SetDockType", "false", "--SetPartialStrut",
                              "false"});
    }
    ~Trayer() { stop(); }
    Trayer(const Trayer&) = delete;
    Trayer& operator=(const Trayer&) = delete;

    // True once it manages the screen's tray selection (within 10 s).
    bool ready() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
            if (system_tray_managed()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    void stop() {
        end_child(pid_);
    }

private:
    pid_t pid_ = -1;
};

// Runs xdotool with `args` on a helper thread while this thread keeps the main context running;
// true when it ended well.
inline bool xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> command{"/usr/bin/xdotool"};
    command.insert(command.end(), args.begin(), args.end());
    std::atomic<bool> done{false};
    bool ok = false;
    std::thread worker([&] {
        const pid_t pid = spawn_quietly(command);
        int status = 0;
        ok = pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        done = true;
        g_main_context_wakeup(nullptr);
    });
    run_context_until([&] { return done.load(); }, std::chrono::milliseconds(15000));
    worker.join();
    return ok;
}

// Moves the pointer to (x, y) on the screen and clicks `button` there.
inline bool click_at(int x, int y, int button) {
    // One run: the server takes the move before the click. (`--sync` would wait for ever when
    // the pointer is there already.)
    return xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", std::to_string(button)});
}

// The first toplevel whose widget (or a descendant) satisfies `wanted`; null when none.
inline GtkWidget* find_widget(GtkWidget* widget, const std::function<bool(GtkWidget*)>& wanted) {
    if (wanted(widget)) return widget;
    if (GTK_IS_MENU_ITEM(widget)) {
        if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget))) {
            if (GtkWidget* found = find_widget(sub, wanted)) return found;
        }
    }
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    GtkWidget* found = nullptr;
    for (GList* l = children; l != nullptr && found == nullptr; l = l->next) {
        found = find_widget(GTK_WIDGET(l->data), wanted);
    }
    g_list_free(children);
    return found;
}

inline GtkWidget* find_in_toplevels(const std::function<bool(GtkWidget*)>& wanted) {
    GList* toplevels = gtk_window_list_toplevels();
    GtkWidget* found = nullptr;
    for (GList* l = toplevels; l != nullptr && found == nullptr; l = l->next) {
        found = find_widget(GTK_WIDGET(l->data), wanted);
    }
    g_list_free(toplevels);
    return found;
}

// The popup's entry for a menu identifier.
inline GtkWidget* menu_entry(int32_t id) {
    return find_in_toplevels([id](GtkWidget* w) {
        return GTK_IS_MENU_ITEM(w) && GPOINTER_TO_INT(g_object_get_data(G_OBJECT(w), "moxu-menu-id")) == id;
    });
}

// The icon docked in an XEmbed tray (GTK's tray-icon window), or null.
inline GtkWidget* docked_icon() {
    return find_in_toplevels([](GtkWidget* w) { return g_strcmp0(G_OBJECT_TYPE_NAME(w), "GtkTrayIcon") == 0; });
}

// The tray's popup menu, or null.
inline GtkWidget* popup_menu() {
    return find_in_toplevels([](GtkWidget* w) { return g_strcmp0(gtk_widget_get_name(w), "tray-popup-menu") == 0; });
}

struct ScreenRect {
    int x = 0, y = 0, width = 0, height = 0;
    int centre_x() const { return x + width / 2; }
    int centre_y() const { return y + height / 2; }
};

// Where a mapped widget is on the screen.
inline ScreenRect on_screen(GtkWidget* widget) {
    ScreenRect rect;
    GtkWidget* top = gtk_widget_get_toplevel(widget);
    int ox = 0, oy = 0;
    gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
    int wx = 0, wy = 0;
    gtk_widget_translate_coordinates(widget, top, 0, 0, &wx, &wy);
    rect.x = ox + wx;
    rect.y = oy + wy;
    rect.width = gtk_widget_get_allocated_width(widget);
    rect.height = gtk_widget_get_allocated_height(widget);
    return rect;
}

}  // namespace moxu::test
