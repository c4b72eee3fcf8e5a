#pragma once

// A real Secret Service for tests: gnome-keyring-daemon in the foreground on the test's session
// bus (its pid is ours to end), with the HOME and XDG_RUNTIME_DIR of the test's own, so the
// user's keyrings are never touched. Its login keyring is made and unlocked with kPassword.
// Beside it the desktop's keyring prompt (gcr-prompter), which the daemon asks when a locked
// keyring is to be unlocked.

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/child_process.h"

extern char** environ;

namespace moxu::test {

class KeyringDaemon {
public:
    static constexpr const char* kPassword = "test-login-password";

    explicit KeyringDaemon(const std::filesystem::path& log_folder) {
        int in[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        auto out = (log_folder / "keyring.out").string();
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const char* argv[] = {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets", nullptr};
        int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        if (rc != 0) {
            pid_ = -1;
            ::close(in[1]);
            return;
        }
        (void)!::write(in[1], kPassword, std::char_traits<char>::length(kPassword));
        ::close(in[1]);
    }

    ~KeyringDaemon() {
        end_child(pid_);
    }
    KeyringDaemon(const KeyringDaemon&) = delete;
    KeyringDaemon& operator=(const KeyringDaemon&) = delete;

    bool started() const { return pid_ > 0; }

    // Waits for the daemon to own org.freedesktop.secrets on the bus (or gives up after 20 s).
    static bool wait_for_service() { return wait_for_name("org.freedesktop.secrets"); }

    // Waits for `name` to be owned on the session bus (or gives up after 20 s).
    static bool wait_for_name(const char* name) {
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (bus == nullptr) {
            g_clear_error(&error);
            return false;
        }
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        struct State {
            GMainLoop* loop;
            bool appeared = false;
        } state{g_main_loop_new(context, FALSE)};
        guint watch = g_bus_watch_name_on_connection(
            bus, name, G_BUS_NAME_WATCHER_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
                auto* s = static_cast<State*>(data);
                s->appeared = true;
                g_main_loop_quit(s->loop);
            },
            nullptr, &state, nullptr);
        GSource* timeout = g_timeout_source_new_seconds(20);
        g_source_set_callback(
            timeout, [](gpointer data) -> gboolean {
                g_main_loop_quit(static_cast<State*>(data)->loop);
                return G_SOURCE_REMOVE;
            },
            &state, nullptr);
        g_source_attach(timeout, context);
        g_main_loop_run(state.loop);
        g_source_destroy(timeout);
        g_source_unref(timeout);
        g_bus_unwatch_name(watch);
        g_main_loop_unref(state.loop);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
        g_object_unref(bus);
        return state.appeared;
    }

    // Locks the login keyring, as the desktop does after a while or on a locked screen.
    static bool lock_login() {
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (bus == nullptr) {
            g_clear_error(&error);
            return false;
        }
        const char* login[] = {"/org/freedesktop/secrets/collection/login", nullptr};
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
            g_variant_new("(^ao)", login), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
        g_object_unref(bus);
        if (reply == nullptr) {
            g_clear_error(&error);
            return false;
        }
        g_variant_unref(reply);
        return true;
    }

private:
    pid_t pid_ = -1;
};

// The desktop's keyring prompt (a GTK window on the test's display), ended by its pid.
class KeyringPrompter {
public:
    explicit KeyringPrompter(const std::filesystem::path& log_folder) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        auto out = (log_folder / "prompter.out").string();
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const char* argv[] = {"/usr/libexec/gcr-prompter", nullptr};
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~KeyringPrompter() {
        end_child(pid_);
    }
    KeyringPrompter(const KeyringPrompter&) = delete;
    KeyringPrompter& operator=(const KeyringPrompter&) = delete;

    // Started and answering on the bus.
    bool ready() const { return pid_ > 0 && KeyringDaemon::wait_for_name("org.gnome.keyring.SystemPrompter"); }

private:
    pid_t pid_ = -1;
};

}  // namespace moxu::test
