#pragma once

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace moxu::log {

enum class Level { trace, debug, info, warn, error };

// "src/app/startup_platform_init.cpp" -> "moxu_notes_tray::app::startup_platform_init".
std::string module_from_file(std::string_view file);

// Installs the one process-wide logger writing to standard output (level info; colours unless
// NO_COLOR is non-empty). A second call is a programming error and stops the process.
void init();
bool is_initialized();
bool enabled(Level level);

void write(Level level, const char* file, int line, std::string message);

struct Record {
    Level level;
    std::string module;
    std::string message;
};

// Collects every event while it lives (tests assert on level, module and text). Works whether
// or not init() ran; when it did not, the events go only here.
class Capture {
public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<Record> records() const;
    // Number of events at `level` whose message equals `text` exactly.
    size_t count(Level level, std::string_view text) const;
    // Number of events at `level` whose message contains `fragment`.
    size_t count_containing(Level level, std::string_view fragment) const;
    bool contains(std::string_view fragment) const;
    void clear();

    void push(Record r);

private:
    mutable std::mutex mutex_;
    std::vector<Record> records_;
};

}  // namespace moxu::log

#define MOXU_LOG_(level, ...)                                                              \
    do {                                                                                   \
        if (::moxu::log::enabled(level))                                                   \
            ::moxu::log::write(level, __FILE__, __LINE__, ::fmt::format(__VA_ARGS__));     \
    } while (0)

#define LOG_TRACE(...) MOXU_LOG_(::moxu::log::Level::trace, __VA_ARGS__)
#define LOG_DEBUG(...) MOXU_LOG_(::moxu::log::Level::debug, __VA_ARGS__)
#define LOG_INFO(...) MOXU_LOG_(::moxu::log::Level::info, __VA_ARGS__)
#define LOG_WARN(...) MOXU_LOG_(::moxu::log::Level::warn, __VA_ARGS__)
#define LOG_ERROR(...) MOXU_LOG_(::moxu::log::Level::error, __VA_ARGS__)
