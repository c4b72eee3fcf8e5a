#include "app/startup_platform_init.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "app/startup_logs.h"
#include "core/error.h"
#include "core/heap_trim.h"
#include "core/log.h"
#include "platform/desktop_session.h"
#include "ui/main_loop.h"

namespace moxu::app {
namespace fs = std::filesystem;

namespace {

// "/a/b/" and "/a/b" name the same folder; "/" stays "/".
fs::path without_trailing_separator(fs::path p) {
    std::string text = p.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return fs::path(text);
}

bool exists_beside(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec) && !ec;
}

}  // namespace

std::optional<fs::path> current_executable_path() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty() || !exe.is_absolute()) return std::nullopt;
    return exe;
}

void set_working_folder(const fs::path& folder) {
    if (::chdir(folder.c_str()) != 0) {
        LOG_WARN("Failed to set current directory to executable folder {}: {}", folder.string(), os_error(errno).render());
        return;
    }
    LOG_INFO("Current directory set to {}", folder.string());
}

void prepend_env_path(std::string_view name, const fs::path& folder, std::string_view default_when_unset) {
    const std::string variable(name);
    const char* current = std::getenv(variable.c_str());
    std::string old_value = current ? current : "";
    if (old_value.empty()) old_value = std::string(default_when_unset);

    std::vector<std::string> entries;
    if (!old_value.empty()) {
        size_t start = 0;
        while (true) {
            size_t colon = old_value.find(':', start);
            entries.push_back(old_value.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
    }
    const fs::path wanted = without_trailing_separator(folder);
    for (const std::string& entry : entries) {
        if (!entry.empty() && without_trailing_separator(entry) == wanted) return;
    }
    // A ':'-separated list has no quoting: such a folder would turn into two entries.
    if (folder.string().find(':') != std::string::npos) {
        LOG_WARN("Failed to update {}: {}", variable, "the folder " + folder.string() + " contains ':'");
        return;
    }
    // Without an old list the folder stands alone: an empty entry would mean the current folder.
    std::string joined = folder.string();
    if (!old_value.empty()) joined += ":" + old_value;
    ::setenv(variable.c_str(), joined.c_str(), 1);
    LOG_INFO("Prepended {} to {}", folder.string(), variable);
}

void prepare_environment(const fs::path& executable_folder) {
    // PATH stays as it is: programs we start are found the usual way, never beside us first.
    const fs::path tessdata = executable_folder / "tessdata";
    if (exists_beside(tessdata)) {
        ::setenv("TESSDATA_PREFIX", tessdata.c_str(), 1);
        LOG_INFO("TESSDATA_PREFIX={}", tessdata.string());
    }
    const fs::path share = executable_folder / "share";
    if (exists_beside(share)) {
        // XDG_DATA_HOME stays the user's own: setting it would move every user data folder.
        prepend_env_path("XDG_DATA_DIRS", share, "/usr/local/share:/usr/share");
    }
    const fs::path schemas = share / "glib-2.0" / "schemas";
    if (exists_beside(schemas)) {
        ::setenv("GSETTINGS_SCHEMA_DIR", schemas.c_str(), 1);
        LOG_INFO("GSETTINGS_SCHEMA_DIR={}", schemas.string());
    }
    const fs::path gstreamer = executable_folder / "lib" / "gstreamer-1.0";
    if (exists_beside(gstreamer)) {
        ::setenv("GST_PLUGIN_PATH", gstreamer.c_str(), 1);
        ::setenv("GST_PLUGIN_SYSTEM_PATH", gstreamer.c_str(), 1);
        LOG_INFO("GStreamer plugin path={}", gstreamer.string());
    }
}

void set_gtk_int_property(GtkSettings* settings, const char* name) {
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(settings), name) == nullptr) return;
    g_object_set(settings, name, 1, nullptr);
}

void set_gtk_string_property(GtkSettings* settings, const char* name, const char* value) {
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(settings), name) == nullptr) return;
    g_object_set(settings, name, value, nullptr);
}

namespace {
std::atomic<bool> gtk_ready{false};
}  // namespace

bool gtk_initialized() { return gtk_ready.load(); }

bool initialize_gtk() {
    LOG_INFO("Initializing GTK...");
    // When GDK opens the display it loads the OpenGL stack (Mesa and, with it, LLVM: some 50 MB
    // resident) only to choose visuals for OpenGL drawing areas, and no window of ours draws with
    // OpenGL. GDK's one switch for that is its GDK_GL variable, read once by this call: it is set
    // for the call alone, unless the user chose a value, so the programs we start never inherit it.
    const bool user_chose_gl = std::getenv("GDK_GL") != nullptr;
    if (!user_chose_gl) ::setenv("GDK_GL", "disable", 0);
    const bool initialized = gtk_init_check(nullptr, nullptr);
    if (!user_chose_gl) ::unsetenv("GDK_GL");
    gtk_ready = initialized;
    // GTK switches to the user's locale; Tesseract needs the C numeric locale, and so does every
    // number we print or parse.
    std::setlocale(LC_NUMERIC, "C");
    if (!initialized) {
        LOG_WARN("GTK initialization failed - GUI windows disabled");
        return false;
    }
    // Owned by GTK: a borrowed pointer, nothing to release.
    GtkSettings* settings = gtk_settings_get_default();
    if (settings == nullptr) {
        LOG_WARN("GTK settings unavailable - skipping font rendering tuning");
    } else {
        set_gtk_int_property(settings, "gtk-xft-antialias");
        set_gtk_int_property(settings, "gtk-xft-hinting");
        set_gtk_string_property(settings, "gtk-xft-hintstyle", "hintslight");
        set_gtk_string_property(settings, "gtk-xft-rgba", "none");
        set_gtk_string_property(settings, "gtk-font-name", "Segoe UI 10");
        LOG_INFO("GTK font rendering tuned (antialias/hinting)");
    }
    // An idle tray program should not hold on to the memory of the windows it showed.
    ui::trim_heap_when_windows_close();
    LOG_INFO("GTK initialized successfully");
    return true;
}

void prepare_platform() {
    keep_heap_returnable();
    log::init();
    log_start_banner();
    if (auto exe = current_executable_path(); exe && exe->has_parent_path()) {
        const fs::path folder = exe->parent_path();
        set_working_folder(folder);
        prepare_environment(folder);
    }
    // Per-monitor DPI awareness has no counterpart on X11: scaling comes from GTK and Xft.
    initialize_gtk();
    choose_desktop_session();
}

void choose_desktop_session() {
    const platform::DesktopSession session = platform::probe_desktop_session();
    platform::set_desktop_session(session);
    if (!session.wayland()) return;
    LOG_INFO("🪟 Wayland session ({}): Screenshot portal {}, GlobalShortcuts portal {}",
             platform::desktop_display_name(session.desktop), session.screenshot_portal ? "yes" : "no",
             session.global_shortcuts_portal ? "yes" : "no");
}

}  // namespace moxu::app
