#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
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

// Control characters in `text` as visible escapes ("\n", "\x1b", "\u0085"), so that no text
// can end a log line, start a fake one or drive the terminal the log is read on.
void append_escaped(std::string_view text, fmt::memory_buffer& out);

namespace detail {

// A logged value whose formatted text is escaped on its way into the line.
template <typename T>
struct Escaped {
    const T& value;
};
struct EscapedText {
    std::string_view value;
};

template <typename T>
decltype(auto) escape_arg(const T& value) {
    using Plain = std::decay_t<T>;
    constexpr bool c_text = std::is_same_v<Plain, const char*> || std::is_same_v<Plain, char*>;
    if constexpr (c_text && std::is_array_v<T>) {
        return EscapedText{std::string_view(value)};
    } else if constexpr (c_text) {
        return EscapedText{value ? std::string_view(value) : std::string_view("(null)")};
    } else if constexpr (std::is_arithmetic_v<T> || std::is_pointer_v<T>) {
        return (value);  // numbers and addresses print no control characters
    } else {
        return Escaped<T>{value};
    }
}

template <typename T>
using escaped_t = decltype(escape_arg(std::declval<const std::remove_cvref_t<T>&>()));

template <typename Context>
auto copy_escaped(const fmt::memory_buffer& plain, Context& ctx) {
    fmt::memory_buffer safe;
    append_escaped(std::string_view(plain.data(), plain.size()), safe);
    return std::copy(safe.begin(), safe.end(), ctx.out());
}

}  // namespace detail

// The message with every argument escaped; the format text itself is the program's own.
template <typename... Args>
std::string format(fmt::format_string<detail::escaped_t<Args>...> text, const Args&... args) {
    return fmt::format(text, detail::escape_arg(args)...);
}

}  // namespace moxu::log

template <typename T>
struct fmt::formatter<moxu::log::detail::Escaped<T>> : fmt::formatter<T> {
    template <typename Context>
    auto format(const moxu::log::detail::Escaped<T>& escaped, Context& ctx) {
        if constexpr (!std::is_same_v<Context, fmt::format_context>) {
            return fmt::formatter<T>::format(escaped.value, ctx);  // only fmt's compile-time checks
        } else {
            fmt::memory_buffer plain;
            Context plain_ctx(fmt::appender(plain), ctx.args(), ctx.locale());
            fmt::formatter<T>::format(escaped.value, plain_ctx);
            return moxu::log::detail::copy_escaped(plain, ctx);
        }
    }
};

template <>
struct fmt::formatter<moxu::log::detail::EscapedText> : fmt::formatter<std::string_view> {
    template <typename Context>
    auto format(const moxu::log::detail::EscapedText& escaped, Context& ctx) {
        if constexpr (!std::is_same_v<Context, fmt::format_context>) {
            return fmt::formatter<std::string_view>::format(escaped.value, ctx);  // only fmt's compile-time checks
        } else {
            fmt::memory_buffer plain;
            Context plain_ctx(fmt::appender(plain), ctx.args(), ctx.locale());
            fmt::formatter<std::string_view>::format(escaped.value, plain_ctx);
            return moxu::log::detail::copy_escaped(plain, ctx);
        }
    }
};

#define MOXU_LOG_(level, ...)                                                              \
    do {                                                                                   \
        if (::moxu::log::enabled(level))                                                   \
            ::moxu::log::write(level, __FILE__, __LINE__, ::moxu::log::format(__VA_ARGS__)); \
    } while (0)

#define LOG_TRACE(...) MOXU_LOG_(::moxu::log::Level::trace, __VA_ARGS__)
#define LOG_DEBUG(...) MOXU_LOG_(::moxu::log::Level::debug, __VA_ARGS__)
#define LOG_INFO(...) MOXU_LOG_(::moxu::log::Level::info, __VA_ARGS__)
#define LOG_WARN(...) MOXU_LOG_(::moxu::log::Level::warn, __VA_ARGS__)
#define LOG_ERROR(...) MOXU_LOG_(::moxu::log::Level::error, __VA_ARGS__)
