#include "platform/known_folders.h"

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "core/diagnostic_files.h"

namespace moxu::platform {
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> home_folder() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') return std::nullopt;
    return fs::path(home);
}

std::optional<fs::path> config_home() {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') return fs::path(xdg);
    if (auto home = home_folder()) return *home / ".config";
    return std::nullopt;
}

// The value of `key` (XDG_PICTURES_DIR, ...) in user-dirs.dirs, which xdg-user-dirs writes as a
// quoted shell string that is either "$HOME/..." or an absolute path.
std::optional<fs::path> from_user_dirs(const fs::path& file, std::string_view key, const std::optional<fs::path>& home) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    std::optional<fs::path> found;
    std::string line;
    while (std::getline(in, line)) {
        std::string_view rest(line);
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
        if (!rest.starts_with(key)) continue;
        rest.remove_prefix(key.size());
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
        if (rest.empty() || rest.front() != '=') continue;
        rest.remove_prefix(1);
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
        if (rest.empty() || rest.front() != '"') continue;
        rest.remove_prefix(1);

        std::string value;
        bool closed = false;
        for (size_t i = 0; i < rest.size(); ++i) {
            char c = rest[i];
            if (c == '\\' && i + 1 < rest.size()) {
                value += rest[++i];
            } else if (c == '"') {
                closed = true;
                break;
            } else {
                value += c;
            }
        }
        if (!closed) continue;

        std::optional<fs::path> candidate;
        constexpr std::string_view home_var = "$HOME";
        if (std::string_view(value).starts_with(home_var) &&
            (value.size() == home_var.size() || value[home_var.size()] == '/')) {
            if (!home) continue;
            std::string tail = value.substr(home_var.size());
            while (!tail.empty() && tail.front() == '/') tail.erase(0, 1);
            candidate = tail.empty() ? *home : *home / tail;
        } else if (!value.empty() && value.front() == '/') {
            candidate = fs::path(value);
        }
        // Like the shell that reads this file, the last assignment wins.
        if (candidate) found = candidate;
    }
    return found;
}

}  // namespace

std::optional<fs::path> known_folder(KnownFolder which) {
    switch (which) {
        case KnownFolder::roaming_app_data:
        case KnownFolder::local_app_data: {
            // One place for both, shared with the diagnostic files: Linux has no roaming profile.
            fs::path data = user_data_home();
            if (data.empty()) return std::nullopt;
            return data;
        }
        case KnownFolder::pictures:
        case KnownFolder::documents: {
            const bool pictures = which == KnownFolder::pictures;
            auto home = home_folder();
            if (auto config = config_home()) {
                if (auto found = from_user_dirs(*config / "user-dirs.dirs",
                                                pictures ? "XDG_PICTURES_DIR" : "XDG_DOCUMENTS_DIR", home))
                    return found;
            }
            if (home) return *home / (pictures ? "Pictures" : "Documents");
            return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace moxu::platform
