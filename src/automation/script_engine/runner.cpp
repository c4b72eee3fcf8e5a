#include "automation/script_engine/runner.h"

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "core/log.h"
#include "automation/automation_images.h"
#include "automation/automation_service.h"

namespace moxu::script_engine {

namespace {

using VK = ScriptValue::Kind;

// Every group of built-ins a run gets; the image built-ins join this list.
constexpr BuiltinRegistrar kRegistrars[] = {
    register_text_builtins,
    register_image_builtins,
};

const ScriptValue* arg(std::span<const ScriptValue> args, size_t i) { return i < args.size() ? &args[i] : nullptr; }

bool is_str(const ScriptValue* v) { return v && v->kind() == VK::Str; }

int64_t wait_ms_of(std::span<const ScriptValue> args) {
    int64_t ms = 0;
    if (const auto* v = arg(args, 0)) ms = v->as_int().value_or(0);
    // A single call holds the editor's thread for at most a minute.
    return std::clamp<int64_t>(ms, 0, kMaxWaitMs);
}

struct GFreeDeleter {
    void operator()(gchar* p) const { g_free(p); }
};
std::string take_gstring(gchar* p) {
    std::unique_ptr<gchar, GFreeDeleter> owned(p);
    return p ? std::string(p) : std::string();
}

// Letters with case, for the final-sigma rule.
bool is_cased(gunichar c) { return g_unichar_isupper(c) || g_unichar_islower(c) || g_unichar_istitle(c); }

// Marks and word-inner punctuation that the final-sigma rule looks through.
bool is_case_ignorable(gunichar c) {
    switch (g_unichar_type(c)) {
        case G_UNICODE_NON_SPACING_MARK:
        case G_UNICODE_ENCLOSING_MARK:
        case G_UNICODE_FORMAT:
        case G_UNICODE_MODIFIER_LETTER:
        case G_UNICODE_MODIFIER_SYMBOL: return true;
        default: break;
    }
    switch (c) {
        case 0x0027: case 0x002E: case 0x003A: case 0x00B7: case 0x2018: case 0x2019:
        case 0x2024: case 0xFE13: case 0xFE52: case 0xFE55: case 0xFF07: case 0xFF0E: case 0xFF1A:
            return true;
        default: return false;
    }
}

// A capital sigma is final when a cased letter comes before it and none after it, looking
// past case-ignorable characters on both sides.
bool is_final_sigma(const std::u32string& cps, size_t i) {
    size_t k = i;
    bool cased_before = false;
    while (k > 0) {
        char32_t c = cps[--k];
        if (is_case_ignorable(c)) continue;
        cased_before = is_cased(c);
        break;
    }
    if (!cased_before) return false;
    for (k = i + 1; k < cps.size(); ++k) {
        char32_t c = cps[k];
        if (is_case_ignorable(c)) continue;
        return !is_cased(c);
    }
    return true;
}

}  // namespace

namespace {

// ASCII letters are mapped here and everything else by GLib's full Unicode mappings. GLib
// follows the process locale for a few letters (the dotted and dotless i of Turkish and
// Azerbaijani), and GTK sets the user's locale; mapping ASCII here keeps "i" and "I" the same
// for every user, as the language's plain Unicode mappings have it.
std::string map_case_by_code_points(std::string_view text, bool upper) {
    const std::u32string cps = decode_utf8(text);
    std::string out;
    out.reserve(text.size());
    std::string run;
    auto flush = [&] {
        if (run.empty()) return;
        gchar* mapped = upper ? g_utf8_strup(run.data(), gssize(run.size())) : g_utf8_strdown(run.data(), gssize(run.size()));
        out += take_gstring(mapped);
        run.clear();
    };
    for (size_t i = 0; i < cps.size(); ++i) {
        const char32_t c = cps[i];
        if (c < 0x80) {
            flush();
            char ch = char(c);
            if (upper && ch >= 'a' && ch <= 'z') ch = char(ch - 'a' + 'A');
            if (!upper && ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
            out.push_back(ch);
        } else if (!upper && c == 0x03A3) {
            // GLib decides a sigma by the next character only; the Unicode rule needs both sides.
            flush();
            append_utf8(out, is_final_sigma(cps, i) ? 0x03C2 : 0x03C3);
        } else {
            append_utf8(run, c);
        }
    }
    flush();
    return out;
}

}  // namespace

// The same mapping straight over the UTF-8 bytes: ASCII in place, every other run of characters
// through GLib as it stands. Only a lower-cased capital sigma needs its neighbours, and text
// holding one takes the way through code points.
std::string map_case(std::string_view text, bool upper) {
    std::string out;
    out.reserve(text.size());
    std::string run;
    auto flush = [&] {
        if (run.empty()) return;
        gchar* mapped = upper ? g_utf8_strup(run.data(), gssize(run.size())) : g_utf8_strdown(run.data(), gssize(run.size()));
        out += take_gstring(mapped);
        run.clear();
    };
    for (size_t i = 0; i < text.size();) {
        const char ch = text[i];
        if (static_cast<unsigned char>(ch) < 0x80) {
            flush();
            if (upper && ch >= 'a' && ch <= 'z') out.push_back(char(ch - 'a' + 'A'));
            else if (!upper && ch >= 'A' && ch <= 'Z') out.push_back(char(ch - 'A' + 'a'));
            else out.push_back(ch);
            ++i;
            continue;
        }
        const Utf8Char c = decode_utf8_at(text, i);
        if (!upper && c.code_point == 0x03A3) return map_case_by_code_points(text, upper);
        if (c.valid) run.append(text.substr(i, c.length));
        else append_utf8(run, 0xFFFD);  // a broken sequence reads as one replacement character
        i += c.length;
    }
    flush();
    return out;
}

std::string to_upper_text(std::string_view text) { return map_case(text, true); }
std::string to_lower_text(std::string_view text) { return map_case(text, false); }

std::string trim_text(std::string_view text) {
    const std::u32string cps = decode_utf8(text);
    size_t first = 0, last = cps.size();
    while (first < last && is_unicode_white_space(cps[first])) ++first;
    while (last > first && is_unicode_white_space(cps[last - 1])) --last;
    std::string out;
    for (size_t i = first; i < last; ++i) append_utf8(out, cps[i]);
    return out;
}

void register_text_builtins(BuiltinTable& table, const RunContext& run) {
    table.add("contains", [](ScriptArgs a) {
        const auto *text = arg(a, 0), *part = arg(a, 1);
        return ScriptValue::boolean(is_str(text) && is_str(part) && text->str_value().find(part->str_value()) != std::string::npos);
    });
    table.add("starts_with", [](ScriptArgs a) {
        const auto *text = arg(a, 0), *prefix = arg(a, 1);
        return ScriptValue::boolean(is_str(text) && is_str(prefix) && text->str_value().starts_with(prefix->str_value()));
    });
    table.add("ends_with", [](ScriptArgs a) {
        const auto *text = arg(a, 0), *suffix = arg(a, 1);
        return ScriptValue::boolean(is_str(text) && is_str(suffix) && text->str_value().ends_with(suffix->str_value()));
    });
    table.add("is_empty", [](ScriptArgs a) {
        const auto* v = arg(a, 0);
        if (!v || v->is_null()) return ScriptValue::boolean(true);
        if (v->kind() == VK::Str) return ScriptValue::boolean(v->str_value().empty());
        if (v->kind() == VK::Array) return ScriptValue::boolean(v->array_items().empty());
        return ScriptValue::boolean(false);
    });
    table.add("len", [](ScriptArgs a) {
        const auto* v = arg(a, 0);
        if (is_str(v)) return ScriptValue::integer(int64_t(v->str_value().size()));
        if (v && v->kind() == VK::Array) return ScriptValue::integer(int64_t(v->array_items().size()));
        return ScriptValue::integer(0);
    });
    table.add("to_lower", [](ScriptArgs a) {
        if (a.empty()) return ScriptValue();
        if (!is_str(&a[0])) return std::move(a[0]);
        return ScriptValue::str(to_lower_text(a[0].str_value()));
    });
    table.add("to_upper", [](ScriptArgs a) {
        if (a.empty()) return ScriptValue();
        if (!is_str(&a[0])) return std::move(a[0]);
        return ScriptValue::str(to_upper_text(a[0].str_value()));
    });
    table.add("trim", [](ScriptArgs a) {
        if (a.empty()) return ScriptValue();
        if (!is_str(&a[0])) return std::move(a[0]);
        return ScriptValue::str(trim_text(a[0].str_value()));
    });
    table.add("print", [](ScriptArgs a) {
        std::string line;
        for (size_t i = 0; i < a.size(); ++i) {
            if (i) line += ' ';
            line += a[i].to_display_string();
        }
        LOG_INFO("[script] {}", line);
        return ScriptValue();
    });
    table.add("wait_ms", [&run](ScriptArgs a) {
        // In short steps, so a cancelled run does not sit out a long wait.
        constexpr int64_t kStepMs = 20;
        for (int64_t left = wait_ms_of(a); left > 0; left -= kStepMs) {
            if (run_cancelled(run.cancel)) throw ScriptCancelled();
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, kStepMs)));
        }
        return ScriptValue();
    });
}

int64_t wait_ms_duration(const std::vector<ScriptValue>& args) { return wait_ms_of(args); }

BuiltinTable make_builtin_table(const RunContext& run) {
    BuiltinTable table;
    for (BuiltinRegistrar registrar : kRegistrars) registrar(table, run);
    return table;
}

std::string local_timestamp(std::time_t when) {
    std::tm tm{};
    localtime_r(&when, &tm);
    char buf[32];
    size_t n = std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
    return std::string(buf, n);
}

Result<size_t> run_script(const std::filesystem::path& folder, std::string_view script) {
    return run_script(folder, script, nullptr);
}

Result<size_t> run_script(const std::filesystem::path& folder, std::string_view script,
                          const std::atomic<bool>* cancel) {
    RunContext run;
    run.cancel = cancel;
    run.folder = folder;
    run.output_folder = folder / "output";
    std::error_code ec;
    std::filesystem::create_directories(run.output_folder, ec);
    if (ec) return fail(os_error(ec.value()));

    const size_t image_count = automation_service::list_images(folder).size();
    run.batch_timestamp = local_timestamp(automation_service::now());

    BuiltinTable builtins = make_builtin_table(run);
    ScriptVariables variables;
    variables.set("batch_timestamp", ScriptValue::str(run.batch_timestamp));
    const std::string folder_text = utf8_lossy(folder.native());
    variables.set("folder", ScriptValue::str(folder_text));

    LOG_INFO("▶️ Running automation script on {} ({} images)", folder_text, image_count);
    try {
        ScriptParser parser(tokenize(script));
        const std::vector<ScriptStmt> program = parse_program(parser);
        (void)execute(program, variables, builtins, cancel);
    } catch (const ScriptCancelled&) {
        LOG_INFO("⏹ Automation script cancelled");
    } catch (const ScriptLimitExceeded& e) {
        LOG_WARN("⚠️ Script went past its memory limit ({}); the run was stopped", e.what());
    } catch (const std::bad_alloc&) {
        // A script that builds ever longer texts ends here instead of taking the program down.
        LOG_WARN("⚠️ Script ran out of memory; the run was stopped");
    } catch (const std::length_error&) {
        LOG_WARN("⚠️ Script ran out of memory; the run was stopped");
    }
    LOG_INFO("✅ Automation script complete");
    return image_count;
}

}  // namespace moxu::script_engine
