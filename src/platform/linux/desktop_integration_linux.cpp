#include "platform/desktop_integration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

#include <array>
#include <cerrno>
#include <memory>
#include <vector>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "core/atomic_file.h"
#include "core/log.h"
#include "platform/known_folders.h"

namespace moxu::platform {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOpenWithFile = "moxu-notes-tray-open-with.desktop";
constexpr std::string_view kAutostartFile = "moxu-notes-tray.desktop";
// The eight image extensions the program opens (png, jpg, jpeg, bmp, gif, webp, tiff, tif).
constexpr std::array<const char*, 6> kImageTypes = {"image/png",  "image/jpeg", "image/bmp",
                                                   "image/gif",  "image/webp", "image/tiff"};

std::string image_mime_types() {
    std::string out;
    for (const char* type : kImageTypes) (out += type) += ';';
    return out;
}

std::optional<fs::path> config_home() {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') return fs::path(xdg);
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') return fs::path(home) / ".config";
    return std::nullopt;
}

std::string open_with_entry(const fs::path& executable) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Moxu Notes\n"
           "Comment=Open with Moxu Notes\n"
           "Exec=" + desktop_exec_argument(executable.string()) + " %f\n"
           "MimeType=" + image_mime_types() + "\n"
           "NoDisplay=true\n"
           "Terminal=false\n";
}

std::string autostart_entry(const fs::path& executable) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Moxu Notes Tray\n"
           "Exec=" + desktop_exec_argument(executable.string()) + " --minimized\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

// A reader (the file manager, the session) sees the old entry or the new one, never half of one.
Status write_atomically(const fs::path& target, std::string_view text) {
    if (auto made = create_private_folders(target.parent_path()); !made)
        return fail(std::move(made).error().context("Failed to create " + target.parent_path().string()));
    AtomicWriteOptions options;
    options.mode = 0644;
    return write_file_atomically(target, text, options).context("Failed to write " + target.string());
}

// Removing what is not there is what the caller wanted anyway.
Status remove_entry(const fs::path& target) {
    if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
        return fail(os_error(errno).context("Failed to remove " + target.string()));
    }
    return ok();
}

Error no_folder(std::string_view what) {
    return Error(std::string("Cannot determine the ") + std::string(what) + " folder (neither XDG nor HOME is set)");
}

struct KeyFileDeleter {
    void operator()(GKeyFile* f) const { g_key_file_free(f); }
};

// The entry stays out of the application menus (NoDisplay), and GLib then takes no types from
// its MimeType line; file managers offer it for images only through the user's mimeapps.list,
// as an added association. The user's default applications are never touched.
Status update_added_associations(bool add) {
    auto config = config_home();
    if (!config) return add ? fail(no_folder("configuration")) : ok();
    const fs::path path = *config / "mimeapps.list";
    std::unique_ptr<GKeyFile, KeyFileDeleter> file(g_key_file_new());
    GError* error = nullptr;
    if (!g_key_file_load_from_file(file.get(), path.c_str(), G_KEY_FILE_KEEP_COMMENTS, &error)) {
        const bool missing = g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT);
        const std::string message = error->message;
        g_error_free(error);
        if (!missing) return fail(Error(message).context("Failed to read " + path.string()));
        if (!add) return ok();
    }
    bool changed = false;
    const auto edit = [&](const char* group, const char* type, bool present) {
        gsize n = 0;
        gchar** ids = g_key_file_get_string_list(file.get(), group, type, &n, nullptr);
        std::vector<std::string> kept;
        bool had = false;
        for (gsize i = 0; i < n; ++i) {
            if (kOpenWithFile == ids[i]) had = true;
            else kept.emplace_back(ids[i]);
        }
        g_strfreev(ids);
        if (had == present) return;
        changed = true;
        if (present) kept.emplace_back(kOpenWithFile);
        if (kept.empty()) {
            g_key_file_remove_key(file.get(), group, type, nullptr);
            return;
        }
        std::vector<const gchar*> list;
        for (const auto& id : kept) list.push_back(id.c_str());
        g_key_file_set_string_list(file.get(), group, type, list.data(), list.size());
    };
    for (const char* type : kImageTypes) {
        edit("Added Associations", type, add);
        if (add) edit("Removed Associations", type, false);
    }
    if (!changed) return ok();
    gsize length = 0;
    gchar* data = g_key_file_to_data(file.get(), &length, nullptr);
    const std::string text(data, length);
    g_free(data);
    if (auto made = create_private_folders(path.parent_path()); !made)
        return fail(std::move(made).error().context("Failed to create " + path.parent_path().string()));
    AtomicWriteOptions options;
    options.mode = 0644;
    return write_file_atomically(path, text, options).context("Failed to write " + path.string());
}

}  // namespace

std::string desktop_exec_argument(std::string_view argument) {
    // Inside a quoted argument '"', '`', '$' and '\' are escaped and '%' is doubled (field
    // codes); then the whole value gets the key-file string escapes, which readers undo first.
    std::string quoted = "\"";
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';

    std::string value;
    for (char c : quoted) {
        switch (c) {
            case '\\': value += "\\\\"; break;
            case '\n': value += "\\n"; break;
            case '\t': value += "\\t"; break;
            case '\r': value += "\\r"; break;
            default: value += c;
        }
    }
    return value;
}

std::optional<fs::path> open_with_entry_path() {
    auto data = known_folder(KnownFolder::local_app_data);
    if (!data) return std::nullopt;
    return *data / "applications" / kOpenWithFile;
}

std::optional<fs::path> start_with_login_entry_path() {
    auto config = config_home();
    if (!config) return std::nullopt;
    return *config / "autostart" / kAutostartFile;
}

Status register_open_with(const fs::path& executable) {
    LOG_INFO("📝 Registering 'Open with Moxu Notes' context menu...");
    auto target = open_with_entry_path();
    if (!target) return fail(no_folder("applications"));
    LOG_DEBUG("Context menu command: {}", desktop_exec_argument(executable.string()) + " %f");
    MOXU_TRY(write_atomically(*target, open_with_entry(executable)));
    MOXU_TRY(update_added_associations(true));
    LOG_INFO("✅ Context menu registered");
    return ok();
}

Status unregister_open_with() {
    LOG_INFO("📝 Unregistering 'Open with Moxu Notes' context menu...");
    auto target = open_with_entry_path();
    if (!target) {
        // Without a data folder there is no entry of ours anywhere.
        LOG_INFO("✅ Context menu unregistered");
        return ok();
    }
    Status removed = remove_entry(*target);
    if (removed) removed = update_added_associations(false);
    if (!removed) {
        LOG_WARN("Registry delete failed: {}", removed.error().render());
        return removed;
    }
    LOG_INFO("✅ Context menu unregistered");
    return ok();
}

bool is_open_with_registered() {
    auto target = open_with_entry_path();
    if (!target) return false;
    return ::access(target->c_str(), R_OK) == 0;
}

Status enable_start_with_login(const fs::path& executable) {
    auto target = start_with_login_entry_path();
    if (!target) return fail(no_folder("autostart"));
    return write_atomically(*target, autostart_entry(executable));
}

Status disable_start_with_login() {
    auto target = start_with_login_entry_path();
    if (!target) return ok();
    return remove_entry(*target);
}

Result<bool> is_start_with_login_enabled() {
    auto target = start_with_login_entry_path();
    if (!target) return fail(no_folder("autostart"));
    std::ifstream in(*target);
    if (!in) {
        struct stat st{};
        if (::stat(target->c_str(), &st) != 0 && errno == ENOENT) return false;
        return fail(Error("Failed to read " + target->string()));
    }
    // Session settings switch an entry off by rewriting it rather than deleting it.
    std::string line;
    while (std::getline(in, line)) {
        if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
    }
    return true;
}

// The program's launcher in the applications menu.
namespace {
constexpr std::string_view kLauncherFile = "moxu-notes-tray.desktop";

std::string launcher_entry(const fs::path& executable) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Moxu Notes Tray\n"
           "Comment=Clipboard, capture and OCR companion of Moxu Notes\n"
           "Exec=" + desktop_exec_argument(executable.string()) + "\n"
           "Categories=Utility;\n"
           "Terminal=false\n";
}

}  // namespace

std::optional<fs::path> desktop_launcher_entry_path() {
    auto data = known_folder(KnownFolder::local_app_data);
    if (!data) return std::nullopt;
    return *data / "applications" / kLauncherFile;
}

Status create_desktop_launcher(const fs::path& executable) {
    auto target = desktop_launcher_entry_path();
    if (!target) return fail(no_folder("applications"));
    return write_atomically(*target, launcher_entry(executable));
}

Status remove_desktop_launcher() {
    auto target = desktop_launcher_entry_path();
    if (!target) return ok();
    return remove_entry(*target);
}

}  // namespace moxu::platform
