#include "app/startup_platform_init.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "app/startup_logs.h"
#include "core/log.h"
#include "support/temp_home.h"

namespace moxu::app {
namespace {
namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

struct PrependCase {
    const char* what;
    std::optional<std::string> old_value;
    std::string folder;
    std::string default_when_unset;
    std::optional<std::string> expected;  // nullopt: left unset
    bool logged;
};

TEST(PrependEnvPath, ListRules) {
    const PrependCase cases[] = {
        {"unset without default", std::nullopt, "/opt/moxu/share", "", "/opt/moxu/share", true},
        {"unset with default", std::nullopt, "/opt/moxu/share", "/usr/local/share:/usr/share",
         "/opt/moxu/share:/usr/local/share:/usr/share", true},
        {"empty with default", "", "/opt/moxu/share", "/usr/local/share:/usr/share",
         "/opt/moxu/share:/usr/local/share:/usr/share", true},
        {"set", "/usr/share", "/opt/moxu/share", "/usr/local/share:/usr/share", "/opt/moxu/share:/usr/share", true},
        {"empty entries kept", "/a::/b", "/opt/moxu/share", "", "/opt/moxu/share:/a::/b", true},
        {"already first", "/opt/moxu/share:/usr/share", "/opt/moxu/share", "", "/opt/moxu/share:/usr/share", false},
        {"already later", "/usr/share:/opt/moxu/share", "/opt/moxu/share", "", "/usr/share:/opt/moxu/share", false},
        {"listed with trailing slash", "/usr/share:/opt/moxu/share/", "/opt/moxu/share", "",
         "/usr/share:/opt/moxu/share/", false},
        {"folder with trailing slash", "/opt/moxu/share", "/opt/moxu/share/", "", "/opt/moxu/share", false},
        {"already in the default", std::nullopt, "/usr/share", "/usr/local/share:/usr/share", std::nullopt, false},
        {"other letter case is another folder", "/opt/Moxu/share", "/opt/moxu/share", "",
         "/opt/moxu/share:/opt/Moxu/share", true},
        {"colon in the folder", "/usr/share", "/opt/a:b/share", "", "/usr/share", false},
    };
    for (const PrependCase& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedEnv scoped;
        if (c.old_value) scoped.set("MOXU_TEST_LIST", *c.old_value);
        else scoped.unset("MOXU_TEST_LIST");
        log::Capture logs;
        prepend_env_path("MOXU_TEST_LIST", c.folder, c.default_when_unset);
        EXPECT_EQ(env("MOXU_TEST_LIST"), c.expected ? c.expected : c.old_value);
        EXPECT_EQ(logs.count(log::Level::info, "Prepended " + c.folder + " to MOXU_TEST_LIST"), c.logged ? 1u : 0u);
    }
}

TEST(PrependEnvPath, FolderThatCannotBeListedIsReported) {
    ScopedEnv scoped;
    scoped.set("MOXU_TEST_LIST", "/usr/share");
    log::Capture logs;
    prepend_env_path("MOXU_TEST_LIST", "/opt/a:b/share");
    EXPECT_EQ(env("MOXU_TEST_LIST"), "/usr/share");
    EXPECT_EQ(logs.count_containing(log::Level::warn, "Failed to update MOXU_TEST_LIST: "), 1u);
}

struct LayoutCase {
    const char* what;
    std::vector<std::string> folders;  // created below the executable's folder
    std::vector<std::string> files;    // created as plain files
    std::optional<std::string> xdg_data_dirs;
};

class EnvironmentBesideExecutable : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(EnvironmentBesideExecutable, SetsOnlyWhatReallyLiesBesideIt) {
    const LayoutCase& c = GetParam();
    TempDir dir;
    const fs::path exe_folder = dir / "app";
    fs::create_directories(exe_folder);
    for (const auto& f : c.folders) fs::create_directories(exe_folder / f);
    for (const auto& f : c.files) write_file(exe_folder / f, "");
    auto has = [&](const std::string& p) { return fs::exists(exe_folder / p); };

    ScopedEnv scoped;
    for (const char* name : {"TESSDATA_PREFIX", "GSETTINGS_SCHEMA_DIR", "GST_PLUGIN_PATH", "GST_PLUGIN_SYSTEM_PATH"})
        scoped.unset(name);
    if (c.xdg_data_dirs) scoped.set("XDG_DATA_DIRS", *c.xdg_data_dirs);
    else scoped.unset("XDG_DATA_DIRS");
    scoped.set("PATH", "/usr/bin:/bin");
    scoped.set("XDG_DATA_HOME", "/home/user/.local/share");

    log::Capture logs;
    prepare_environment(exe_folder);

    const std::string tessdata = (exe_folder / "tessdata").string();
    const std::string share = (exe_folder / "share").string();
    const std::string schemas = (exe_folder / "share/glib-2.0/schemas").string();
    const std::string gst = (exe_folder / "lib/gstreamer-1.0").string();

    EXPECT_EQ(env("TESSDATA_PREFIX"), has("tessdata") ? std::optional(tessdata) : std::nullopt);
    EXPECT_EQ(logs.count(log::Level::info, "TESSDATA_PREFIX=" + tessdata), has("tessdata") ? 1u : 0u);

    std::optional<std::string> xdg = c.xdg_data_dirs;
    if (has("share")) xdg = share + ":" + (c.xdg_data_dirs && !c.xdg_data_dirs->empty() ? *c.xdg_data_dirs : "/usr/local/share:/usr/share");
    EXPECT_EQ(env("XDG_DATA_DIRS"), xdg);
    EXPECT_EQ(logs.count(log::Level::info, "Prepended " + share + " to XDG_DATA_DIRS"), has("share") ? 1u : 0u);

    EXPECT_EQ(env("GSETTINGS_SCHEMA_DIR"), has("share/glib-2.0/schemas") ? std::optional(schemas) : std::nullopt);
    EXPECT_EQ(env("GST_PLUGIN_PATH"), has("lib/gstreamer-1.0") ? std::optional(gst) : std::nullopt);
    EXPECT_EQ(env("GST_PLUGIN_SYSTEM_PATH"), has("lib/gstreamer-1.0") ? std::optional(gst) : std::nullopt);
    EXPECT_EQ(logs.count(log::Level::info, "GStreamer plugin path=" + gst), has("lib/gstreamer-1.0") ? 1u : 0u);

    // Never touched: the user's own data folder and the program search path.
    EXPECT_EQ(env("XDG_DATA_HOME"), "/home/user/.local/share");
    EXPECT_EQ(env("PATH"), "/usr/bin:/bin");
    EXPECT_EQ(logs.count_containing(log::Level::warn, ""), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, EnvironmentBesideExecutable,
    ::testing::Values(LayoutCase{"Nothing", {}, {}, std::nullopt},
                      LayoutCase{"Everything", {"tessdata", "share/glib-2.0/schemas", "lib/gstreamer-1.0"}, {}, std::nullopt},
                      LayoutCase{"EverythingXdgSet", {"tessdata", "share/glib-2.0/schemas", "lib/gstreamer-1.0"}, {},
                                 "/usr/share"},
                      LayoutCase{"ShareOnlyXdgEmpty", {"share"}, {}, ""},
                      LayoutCase{"TessdataIsAFile", {}, {"tessdata"}, "/usr/share"},
                      LayoutCase{"LibWithoutGstreamer", {"lib"}, {}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(EnvironmentBesideExecutable, ShareAlreadyInXdgDataDirsIsNotAddedAgain) {
    TempDir dir;
    fs::create_directories(dir / "share");
    ScopedEnv scoped;
    const std::string listed = "/usr/share:" + (dir / "share").string() + "/";
    scoped.set("XDG_DATA_DIRS", listed);
    log::Capture logs;
    prepare_environment(dir.path());
    EXPECT_EQ(env("XDG_DATA_DIRS"), listed);
    EXPECT_FALSE(logs.contains("Prepended"));
}

class WorkingFolder : public ::testing::Test {
protected:
    void TearDown() override { fs::current_path(saved_); }
    fs::path saved_ = fs::current_path();
};

TEST_F(WorkingFolder, BecomesTheGivenFolderOrWarns) {
    TempDir dir;
    log::Capture logs;
    set_working_folder(dir.path());
    EXPECT_EQ(fs::current_path(), fs::canonical(dir.path()));
    EXPECT_EQ(logs.count(log::Level::info, "Current directory set to " + dir.path().string()), 1u);

    const fs::path missing = dir / "gone";
    set_working_folder(missing);
    EXPECT_EQ(fs::current_path(), fs::canonical(dir.path()));
    EXPECT_EQ(logs.count(log::Level::warn, "Failed to set current directory to executable folder " + missing.string() +
                                               ": No such file or directory (os error 2)"),
              1u);
}

TEST(StartupPlatformInit, ExecutablePathIsThisProcess) {
    auto exe = current_executable_path();
    ASSERT_TRUE(exe);
    EXPECT_TRUE(exe->is_absolute());
    EXPECT_EQ(exe->filename(), "moxu_app_tests");
}

TEST(StartupPlatformInit, GtkWithoutDisplayIsWarnedAndStartupGoesOn) {
    ScopedEnv scoped;
    scoped.unset("DISPLAY");
    scoped.unset("WAYLAND_DISPLAY");
    log::Capture logs;
    EXPECT_FALSE(initialize_gtk());
    EXPECT_EQ(logs.count(log::Level::info, "Initializing GTK..."), 1u);
    EXPECT_EQ(logs.count(log::Level::warn, "GTK initialization failed - GUI windows disabled"), 1u);
    EXPECT_FALSE(logs.contains("GTK initialized successfully"));
    EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
}

TEST(StartupLogs, BannerCarriesTheVersion) {
    log::Capture logs;
    log_start_banner();
    EXPECT_EQ(app_version(), "1.0.110");
    auto records = logs.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::info);
    EXPECT_EQ(records[0].module, "moxu_notes_tray::app::startup_logs");
    EXPECT_EQ(records[0].message, "Moxu Notes Tray v1.0.110 started");
}

}  // namespace
}  // namespace moxu::app
