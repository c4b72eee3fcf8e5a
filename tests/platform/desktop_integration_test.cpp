#include "platform/desktop_integration.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "core/log.h"
#include "support/temp_home.h"

namespace moxu::platform {
namespace {
namespace fs = std::filesystem;
using test::read_file;
using test::TempHome;
using test::write_file;

std::vector<std::string> files_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    return names;
}

TEST(DesktopIntegration, OpenWithEntryQuotesTheExecutablePath) {
    TempHome home;
    const fs::path exe = "/opt/My Apps/$HOME \"tray\"/moxu-notes-tray";
    ASSERT_TRUE(register_open_with(exe));

    const fs::path entry = home.data_home() / "applications" / "moxu-notes-tray-open-with.desktop";
    EXPECT_EQ(open_with_entry_path(), entry);
    EXPECT_EQ(read_file(entry),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Moxu Notes\n"
              "Comment=Open with Moxu Notes\n"
              "Exec=\"/opt/My Apps/\\\\$HOME \\\\\"tray\\\\\"/moxu-notes-tray\" %f\n"
              "MimeType=image/png;image/jpeg;image/bmp;image/gif;image/webp;image/tiff;\n"
              "NoDisplay=true\n"
              "Terminal=false\n");
    EXPECT_EQ(fs::status(entry).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

TEST(DesktopIntegration, AutostartEntryEndsWithMinimized) {
    TempHome home;
    const fs::path exe = "/opt/My Apps/$HOME \"tray\"/moxu-notes-tray";
    ASSERT_TRUE(enable_start_with_login(exe));

    const fs::path entry = home.config_home() / "autostart" / "moxu-notes-tray.desktop";
    EXPECT_EQ(start_with_login_entry_path(), entry);
    EXPECT_EQ(read_file(entry),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Moxu Notes Tray\n"
              "Exec=\"/opt/My Apps/\\\\$HOME \\\\\"tray\\\\\"/moxu-notes-tray\" --minimized\n"
              "Terminal=false\n"
              "X-GNOME-Autostart-enabled=true\n");
}

TEST(DesktopIntegration, ExecArgumentEscapesEveryReservedCharacter) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"/usr/bin/moxu", "\"/usr/bin/moxu\""},
        {"/a b", "\"/a b\""},
        {"/a\"b", "\"/a\\\\\"b\""},
        {"/a`b", "\"/a\\\\`b\""},
        {"/a$b", "\"/a\\\\$b\""},
        {"/a\\b", "\"/a\\\\\\\\b\""},
        {"/100%", "\"/100%%\""},
        {"/a\tb\nc", "\"/a\\tb\\nc\""},
        {"/a'b;c&d|e", "\"/a'b;c&d|e\""},
    };
    for (const Case& c : cases) EXPECT_EQ(desktop_exec_argument(c.in), c.out) << c.in;
}

// What the desktop really runs: GLib reads the entry, fills in the file and starts the
// program. A small script at an awkward path writes down the arguments it was given.
std::vector<std::string> launch_and_collect_arguments(const fs::path& entry, const fs::path& out, const char* uri) {
    GError* error = nullptr;
    GDesktopAppInfo* app = g_desktop_app_info_new_from_filename(entry.c_str());
    EXPECT_NE(app, nullptr) << "the entry does not parse";
    if (app == nullptr) return {};
    GList* uris = uri ? g_list_append(nullptr, const_cast<char*>(uri)) : nullptr;
    GPid pid = 0;
    gboolean started = g_desktop_app_info_launch_uris_as_manager(
        app, uris, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
        [](GDesktopAppInfo*, GPid child, gpointer data) { *static_cast<GPid*>(data) = child; }, &pid, &error);
    g_list_free(uris);
    g_object_unref(app);
    EXPECT_TRUE(started) << (error ? error->message : "");
    if (error) g_error_free(error);
    if (!started || pid <= 0) return {};
    int status = 0;
    waitpid(pid, &status, 0);
    g_spawn_close_pid(pid);
    std::vector<std::string> args;
    std::string text = read_file(out);
    for (size_t start = 0, end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
        args.push_back(text.substr(start, end - start));
    return args;
}

class LaunchedFromEntry : public ::testing::TestWithParam<const char*> {};

TEST_P(LaunchedFromEntry, ProgramGetsItsPathAndTheImageUnchanged) {
    TempHome home;
    const fs::path exe = home.path() / GetParam() / "moxu-notes-tray";
    const fs::path out = home.path() / "args.bin";
    write_file(exe, "#!/bin/sh\nprintf '%s\\0' \"$0\" \"$@\" > \"$MOXU_ARGS_OUT\"\n");
    fs::permissions(exe, fs::perms::owner_all);
    home.env().set("MOXU_ARGS_OUT", out.string());

    ASSERT_TRUE(register_open_with(exe));
    const fs::path image = home.path() / "my shots" / "a b.png";
    write_file(image, "");
    gchar* uri = g_filename_to_uri(image.c_str(), nullptr, nullptr);
    auto args = launch_and_collect_arguments(*open_with_entry_path(), out, uri);
    g_free(uri);
    EXPECT_EQ(args, (std::vector<std::string>{exe.string(), image.string()}));

    ASSERT_TRUE(enable_start_with_login(exe));
    fs::remove(out);
    args = launch_and_collect_arguments(*start_with_login_entry_path(), out, nullptr);
    EXPECT_EQ(args, (std::vector<std::string>{exe.string(), "--minimized"}));
}

INSTANTIATE_TEST_SUITE_P(AwkwardFolders, LaunchedFromEntry,
                         ::testing::Values("plain", "with space", "dollar $HOME and \"quotes\"",
                                           "back\\slash `tick`", "semi;colon & 'apostrophe'"));

TEST(DesktopIntegration, RegisteringTwiceLeavesOneEntry) {
    TempHome home;
    ASSERT_TRUE(register_open_with("/usr/bin/old"));
    ASSERT_TRUE(register_open_with("/usr/bin/new"));
    const fs::path folder = home.data_home() / "applications";
    EXPECT_EQ(files_in(folder), std::vector<std::string>{"moxu-notes-tray-open-with.desktop"});
    EXPECT_NE(read_file(folder / "moxu-notes-tray-open-with.desktop").find("Exec=\"/usr/bin/new\" %f\n"),
              std::string::npos);
}

TEST(DesktopIntegration, OpenWithRegisterUnregisterRoundTrip) {
    TempHome home;
    log::Capture logs;
    EXPECT_FALSE(is_open_with_registered());

    ASSERT_TRUE(unregister_open_with()) << "removing a missing entry is a success";
    EXPECT_EQ(logs.count(log::Level::info, "✅ Context menu unregistered"), 1u);

    ASSERT_TRUE(register_open_with("/usr/bin/moxu-notes-tray"));
    EXPECT_TRUE(is_open_with_registered());
    EXPECT_EQ(logs.count(log::Level::info, "📝 Registering 'Open with Moxu Notes' context menu..."), 1u);
    EXPECT_EQ(logs.count(log::Level::info, "✅ Context menu registered"), 1u);

    ASSERT_TRUE(unregister_open_with());
    EXPECT_FALSE(is_open_with_registered());
    EXPECT_EQ(logs.count(log::Level::info, "✅ Context menu unregistered"), 2u);
}

// What a file manager's "Open With" list sees: GLib's answer in a fresh process.
std::string gio_mime(const std::string& type) {
    gchar* out = nullptr;
    gchar* argv[] = {const_cast<gchar*>("gio"), const_cast<gchar*>("mime"), const_cast<gchar*>(type.c_str()), nullptr};
    const gboolean ran = g_spawn_sync(nullptr, argv, nullptr, GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL),
                                      nullptr, nullptr, &out, nullptr, nullptr, nullptr);
    std::string text = ran && out ? out : "";
    g_free(out);
    return text;
}

TEST(DesktopIntegration, OpenWithIsOfferedForImagesAndKeepsTheUsersDefault) {
    TempHome home;
    // No system-wide applications in the answers, but the system's MIME database, without which
    // GLib knows no types at all.
    const fs::path system_data = home.path() / "system-data";
    fs::create_directories(system_data);
    fs::create_directory_symlink("/usr/share/mime", system_data / "mime");
    home.env().set("XDG_DATA_DIRS", system_data.string());
    const fs::path apps = home.data_home() / "applications";
    write_file(apps / "viewer.desktop",
               "[Desktop Entry]\nType=Application\nName=Viewer\nExec=/bin/true %f\nMimeType=image/png;image/jpeg;\n");
    write_file(home.config_home() / "mimeapps.list",
               "# the user's own choices\n[Default Applications]\nimage/png=viewer.desktop;\n");

    // GLib lists an entry only when its program exists.
    const fs::path exe = home.path() / "bin" / "moxu-notes-tray";
    write_file(exe, "#!/bin/sh\n");
    fs::permissions(exe, fs::perms::owner_all);
    ASSERT_TRUE(register_open_with(exe));
    for (const char* type : {"image/png", "image/jpeg", "image/tiff"}) {
        const std::string listed = gio_mime(type);
        EXPECT_NE(listed.find("Registered applications:\n\tmoxu-notes-tray-open-with.desktop"), std::string::npos)
            << listed;
        EXPECT_NE(listed.find("Recommended applications:\n\tmoxu-notes-tray-open-with.desktop"), std::string::npos)
            << listed;
    }
    EXPECT_NE(gio_mime("image/png").find("Default application for “image/png”: viewer.desktop"), std::string::npos);
    EXPECT_NE(read_file(home.config_home() / "mimeapps.list").find("# the user's own choices"), std::string::npos);
    // Still out of the application menus.
    EXPECT_NE(read_file(apps / "moxu-notes-tray-open-with.desktop").find("NoDisplay=true\n"), std::string::npos);

    ASSERT_TRUE(unregister_open_with());
    EXPECT_EQ(gio_mime("image/jpeg").find("moxu-notes-tray-open-with.desktop"), std::string::npos);
    const std::string list = read_file(home.config_home() / "mimeapps.list");
    EXPECT_EQ(list.find("moxu-notes-tray"), std::string::npos) << list;
    EXPECT_NE(list.find("image/png=viewer.desktop;"), std::string::npos) << list;
}

mode_t mode_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

// The user's own mimeapps.list keeps the mode they gave it; the entries the program makes follow
// the user's umask.
TEST(DesktopIntegration, FilesKeepTheUsersModeAndFollowTheUmask) {
    TempHome home;
    const fs::path list = home.config_home() / "mimeapps.list";
    write_file(list, "[Default Applications]\nimage/png=viewer.desktop;\n");
    ASSERT_EQ(::chmod(list.c_str(), 0600), 0);
    const mode_t saved = ::umask(077);
    const Status registered = register_open_with("/usr/bin/moxu-notes-tray");
    const Status autostart = enable_start_with_login("/usr/bin/moxu-notes-tray");
    ::umask(022);
    const Status unregistered = unregister_open_with();
    ::umask(saved);
    ASSERT_TRUE(registered) << registered.error().render();
    ASSERT_TRUE(autostart);
    ASSERT_TRUE(unregistered);
    EXPECT_EQ(mode_of(list), 0600u);
    EXPECT_EQ(mode_of(home.config_home() / "autostart" / "moxu-notes-tray.desktop"), 0600u);

    // Under the usual umask a new entry is readable by all, as desktop entries are.
    ::umask(022);
    ASSERT_TRUE(register_open_with("/usr/bin/moxu-notes-tray"));
    ::umask(saved);
    EXPECT_EQ(mode_of(home.data_home() / "applications" / "moxu-notes-tray-open-with.desktop"), 0644u);
    EXPECT_EQ(mode_of(list), 0600u);
}

TEST(DesktopIntegration, FailedWriteReportsThePathAndLeavesNothing) {
    TempHome home;
    write_file(home.data_home() / "applications", "a file where the folder should be");
    Status result = register_open_with("/usr/bin/moxu-notes-tray");
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().render().find((home.data_home() / "applications").string()), std::string::npos)
        << result.error().render();
    EXPECT_FALSE(is_open_with_registered());

    // A folder where the entry should be cannot be removed as a file: that is a real failure.
    fs::remove(home.data_home() / "applications");
    fs::create_directories(home.data_home() / "applications" / "moxu-notes-tray-open-with.desktop" / "x");
    log::Capture logs;
    EXPECT_FALSE(unregister_open_with());
    EXPECT_EQ(logs.count_containing(log::Level::warn, "Registry delete failed: "), 1u);
}

TEST(DesktopIntegration, StartWithLoginSetReadRemove) {
    TempHome home;
    EXPECT_EQ(is_start_with_login_enabled().value_or(true), false);
    ASSERT_TRUE(disable_start_with_login()) << "removing a missing entry is a success";

    ASSERT_TRUE(enable_start_with_login("/usr/bin/moxu-notes-tray"));
    EXPECT_EQ(is_start_with_login_enabled().value_or(false), true);
    ASSERT_TRUE(enable_start_with_login("/usr/bin/moxu-notes-tray"));
    EXPECT_EQ(files_in(home.config_home() / "autostart"), std::vector<std::string>{"moxu-notes-tray.desktop"});

    ASSERT_TRUE(disable_start_with_login());
    EXPECT_EQ(is_start_with_login_enabled().value_or(true), false);
    ASSERT_TRUE(disable_start_with_login());
}

TEST(DesktopIntegration, EntrySwitchedOffBySessionSettingsReadsAsDisabled) {
    TempHome home;
    const fs::path entry = home.config_home() / "autostart" / "moxu-notes-tray.desktop";
    for (const char* off : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
        write_file(entry, std::string("[Desktop Entry]\nType=Application\nExec=\"/x\" --minimized\n") + off + "\n");
        EXPECT_EQ(is_start_with_login_enabled().value_or(true), false) << off;
    }
}

TEST(DesktopIntegration, AutostartFollowsXdgConfigHome) {
    TempHome home;
    home.env().unset("XDG_CONFIG_HOME");
    EXPECT_EQ(start_with_login_entry_path(), home.path() / ".config" / "autostart" / "moxu-notes-tray.desktop");
    home.env().unset("HOME");
    EXPECT_EQ(start_with_login_entry_path(), std::nullopt);
    EXPECT_FALSE(enable_start_with_login("/usr/bin/moxu-notes-tray"));
    EXPECT_FALSE(is_start_with_login_enabled());
}

}  // namespace
}  // namespace moxu::platform
