#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace moxu::test {

// A fresh folder removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Sets or unsets environment variables for a scope and restores the old values after.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    void set(const std::string& name, const std::string& value);
    void unset(const std::string& name);

private:
    void remember(const std::string& name);
    std::map<std::string, std::optional<std::string>> saved_;
};

// A temporary home: HOME, XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME and TMPDIR point into
// a fresh folder for the scope, so nothing the test does touches the real user's files.
class TempHome {
public:
    TempHome();
    const std::filesystem::path& path() const { return dir_.path(); }
    std::filesystem::path data_home() const { return dir_.path() / ".local" / "share"; }
    std::filesystem::path config_home() const { return dir_.path() / ".config"; }
    std::filesystem::path tmp() const { return dir_.path() / "tmp"; }
    ScopedEnv& env() { return env_; }

private:
    TempDir dir_;
    ScopedEnv env_;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& content);

}  // namespace moxu::test
