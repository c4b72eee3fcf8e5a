/*
 * Gives tests throwaway folders, scoped environment variables and small file helpers. TempHome
 * joins the first two: it creates a folder, then points the home and temp variables into it.
 * ScopedEnv saves a variable's value before changing it and puts it back on destruction.
 */
#include "support/temp_home.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace moxu::test {
namespace fs = std::filesystem;

TempDir::TempDir() {
    std::string templ = (fs::temp_directory_path() / "moxu-test.XXXXXX").string();
    // mkdtemp overwrites the X's in place, so templ holds the real folder name afterwards.
    if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests may leave read-only files or folders behind; make them removable first.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Changing permissions follows links, so a symlink could alter a file outside the folder.
        // Adding them before the increment lets the iterator descend into a locked subfolder.
        if (!it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
}

ScopedEnv::~ScopedEnv() {
    for (auto& [name, value] : saved_) {
        if (value) setenv(name.c_str(), value->c_str(), 1);
        else unsetenv(name.c_str());
    }
}

void ScopedEnv::remember(const std::string& name) {
    // Keeps the value from before the first change; a second set must not save the test's own
    // value.
    if (saved_.count(name)) return;
    const char* old = getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
    remember(name);
    setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
    remember(name);
    unsetenv(name.c_str());
}

TempHome::TempHome() {
    fs::create_directories(tmp());
    env_.set("HOME", dir_.path().string());
    env_.set("XDG_DATA_HOME", data_home().string());
    env_.set("XDG_CONFIG_HOME", config_home().string());
    env_.set("XDG_CACHE_HOME", (dir_.path() / ".cache").string());
    env_.set("TMPDIR", tmp().string());
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path& p, const std::string& content) {
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

}  // namespace moxu::test
