#include "core/log.h"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>

namespace moxu::log {
namespace {

std::atomic<bool> g_initialized{false};
std::atomic<int> g_captures{0};
std::mutex g_captures_mutex;
std::vector<Capture*> g_capture_list;
std::shared_ptr<spdlog::logger> g_logger;

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::trace: return spdlog::level::trace;
        case Level::debug: return spdlog::level::debug;
        case Level::info: return spdlog::level::info;
        case Level::warn: return spdlog::level::warn;
        case Level::error: return spdlog::level::err;
    }
    return spdlog::level::info;
}

// Module paths are computed once per source file; logging happens from many threads.
const std::string& cached_module(const char* file) {
    static std::mutex mutex;
    static std::unordered_map<const char*, std::string> cache;
    std::lock_guard lock(mutex);
    auto it = cache.find(file);
    if (it == cache.end()) it = cache.emplace(file, module_from_file(file)).first;
    return it->second;
}

}  // namespace

std::string module_from_file(std::string_view file) {
    // Keep the part below the last "src/" or "tests/" or "bench/" folder.
    size_t start = std::string_view::npos;
    for (std::string_view root : {"/src/", "/tests/", "/bench/"}) {
        size_t pos = file.rfind(root);
        if (pos != std::string_view::npos) {
            size_t s = pos + root.size();
            if (start == std::string_view::npos || s > start) start = s;
        }
    }
    if (start == std::string_view::npos) {
        if (file.starts_with("src/")) start = 4;
        else {
            size_t slash = file.rfind('/');
            start = slash == std::string_view::npos ? 0 : slash + 1;
        }
    }
    std::string_view rest = file.substr(start);
    if (size_t dot = rest.rfind('.'); dot != std::string_view::npos) rest = rest.substr(0, dot);
    std::string out = "moxu_notes_tray";
    size_t pos = 0;
    while (pos <= rest.size()) {
        size_t slash = rest.find('/', pos);
        std::string_view part = rest.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
        if (!part.empty()) {
            out += "::";
            out += part;
        }
        if (slash == std::string_view::npos) break;
        pos = slash + 1;
    }
    return out;
}

void append_escaped(std::string_view text, fmt::memory_buffer& out) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // C1 controls (U+0080..U+009F) are C2 80..C2 9F in UTF-8; some terminals act on them too.
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
            static_cast<unsigned char>(text[i + 1]) >= 0x80) {
            const auto next = static_cast<unsigned char>(text[++i]);
            const char escape[] = {'\\', 'u', '0', '0', kHex[next >> 4], kHex[next & 0xF]};
            out.append(escape, escape + sizeof escape);
            continue;
        }
        if (c >= 0x20 && c != 0x7F) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        switch (c) {
            case '\n': out.append(std::string_view("\\n")); break;
            case '\r': out.append(std::string_view("\\r")); break;
            case '\t': out.append(std::string_view("\\t")); break;
            default: {
                const char escape[] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xF]};
                out.append(escape, escape + sizeof escape);
            }
        }
    }
}

void init() {
    if (g_initialized.exchange(true)) {
        std::fputs("logging initialised twice\n", stderr);
        std::abort();
    }
    const char* no_color = std::getenv("NO_COLOR");
    const bool colours = no_color == nullptr || no_color[0] == '\0';
    spdlog::sink_ptr sink;
    if (colours) {
        auto s = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::always);
        sink = s;
    } else {
        sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    }
    // time, level, module path, message; %! is the module (carried in the source location).
    g_logger = std::make_shared<spdlog::logger>("moxu", sink);
    g_logger->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %!: %v",
                                                                        spdlog::pattern_time_type::utc));
    g_logger->set_level(spdlog::level::info);
    g_logger->flush_on(spdlog::level::info);
}

bool is_initialized() { return g_initialized.load(); }

bool enabled(Level level) {
    if (g_captures.load(std::memory_order_relaxed) > 0) return level >= Level::debug;
    return g_initialized.load(std::memory_order_relaxed) && level >= Level::info;
}

void write(Level level, const char* file, int line, std::string message) {
    const std::string& module = cached_module(file);
    if (g_captures.load() > 0) {
        std::lock_guard lock(g_captures_mutex);
        for (Capture* c : g_capture_list) c->push(Record{level, module, message});
    }
    if (g_logger && level >= Level::info) {
        g_logger->log(spdlog::source_loc{file, line, module.c_str()}, to_spdlog(level), "{}", message);
    }
}

Capture::Capture() {
    std::lock_guard lock(g_captures_mutex);
    g_capture_list.push_back(this);
    g_captures.fetch_add(1);
}

Capture::~Capture() {
    std::lock_guard lock(g_captures_mutex);
    g_capture_list.erase(std::remove(g_capture_list.begin(), g_capture_list.end(), this), g_capture_list.end());
    g_captures.fetch_sub(1);
}

std::vector<Record> Capture::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

size_t Capture::count(Level level, std::string_view text) const {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(std::count_if(records_.begin(), records_.end(),
                                             [&](const Record& r) { return r.level == level && r.message == text; }));
}

size_t Capture::count_containing(Level level, std::string_view fragment) const {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(std::count_if(records_.begin(), records_.end(), [&](const Record& r) {
        return r.level == level && r.message.find(fragment) != std::string::npos;
    }));
}

bool Capture::contains(std::string_view fragment) const {
    std::lock_guard lock(mutex_);
    return std::any_of(records_.begin(), records_.end(),
                       [&](const Record& r) { return r.message.find(fragment) != std::string::npos; });
}

void Capture::clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
}

void Capture::push(Record r) {
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(r));
}

}  // namespace moxu::log
