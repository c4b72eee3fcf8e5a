// The user protector against a real Secret Service: gnome-keyring-daemon on the private session
// bus, with its own HOME and XDG_RUNTIME_DIR so the user's keyrings are never touched.

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/log.h"
#include "database/database_service.h"
#include "platform/data_protection.h"
#include "support/temp_home.h"

extern char** environ;

namespace moxu::platform {
namespace {

// gnome-keyring-daemon in the foreground (so its pid is ours to end), its login keyring
// unlocked with a password on stdin.
class KeyringDaemon {
public:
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
        static constexpr char kPassword[] = "test-login-password";
        (void)!::write(in[1], kPassword, sizeof kPassword - 1);
        ::close(in[1]);
    }

    ~KeyringDaemon() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }

    bool started() const { return pid_ > 0; }

    // Waits for the daemon to own org.freedesktop.secrets on the bus (or gives up after 20 s).
    static bool wait_for_service() {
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
            bus, "org.freedesktop.secrets", G_BUS_NAME_WATCHER_FLAGS_NONE,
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

private:
    pid_t pid_ = -1;
};

TEST(DataProtectionSecretServiceTest, KeepsTheWrappingKeyInTheKeyringAndOpensTheDatabase) {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "needs the private session bus";
    test::TempHome home;
    auto runtime_dir = home.path() / "run";
    std::filesystem::create_directories(runtime_dir);
    std::filesystem::permissions(runtime_dir, std::filesystem::perms::owner_all);
    home.env().set("XDG_RUNTIME_DIR", runtime_dir.string());

    KeyringDaemon daemon(home.path());
    ASSERT_TRUE(daemon.started());
    ASSERT_TRUE(KeyringDaemon::wait_for_service()) << test::read_file(home.path() / "keyring.out");

    log::Capture logs;
    auto folder = home.data_home() / "moxu-notes-tray";
    std::vector<std::uint8_t> secret = {'k', 'e', 'y', 0, 255};
    auto blob = user_data_protection({.fallback_folder = folder})->protect(secret);
    ASSERT_TRUE(blob) << blob.error().render();
    EXPECT_FALSE(std::filesystem::exists(folder / kWrappingKeyFileName));
    EXPECT_EQ(logs.count(log::Level::info, "Data protection key stored in the Secret Service"), 1u);

    // Another protector of the same user (another run) finds the key in the keyring.
    auto opened = user_data_protection({.fallback_folder = folder})->unprotect(*blob);
    ASSERT_TRUE(opened) << opened.error().render();
    EXPECT_EQ(*opened, secret);

    // The whole open: key file made and read back through the keyring, no file-only warning.
    {
        auto db = database::DatabaseService::open();
        ASSERT_TRUE(db) << db.error().render();
        ASSERT_TRUE(db->connection()->lock()->execute("INSERT INTO settings (key, value, updated_at) VALUES (?1, ?2, ?3)",
                                                      "k", "v", 1));
    }
    auto again = database::DatabaseService::open();
    ASSERT_TRUE(again) << again.error().render();
    EXPECT_EQ(logs.count_containing(log::Level::warn, "file permissions only"), 0u);
    EXPECT_FALSE(std::filesystem::exists(folder / kWrappingKeyFileName));
    EXPECT_TRUE(test::read_file(folder / ".dbkey").starts_with("DPAPI:"));
}

}  // namespace
}  // namespace moxu::platform
