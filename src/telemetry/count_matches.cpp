#include "telemetry/count_matches.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>

#include "core/text.h"

namespace moxu {
namespace {

// Enough for any real text against these patterns; a pathological input stops here.
constexpr uint32_t kMatchLimit = 1'000'000;
constexpr uint32_t kDepthLimit = 10'000;

std::string pcre2_message(int code) {
    PCRE2_UCHAR buffer[256];
    if (pcre2_get_error_message(code, buffer, sizeof buffer) < 0) return fmt::format("PCRE2 error {}", code);
    return reinterpret_cast<const char*>(buffer);
}

}  // namespace

struct MatchPattern::Impl {
    pcre2_code* code = nullptr;
    // Set for the e-mail pattern, which is searched as a run of local-part characters (`code`)
    // followed by this anchored rest.
    pcre2_code* tail = nullptr;
    pcre2_match_context* context = nullptr;
    ~Impl() {
        pcre2_match_context_free(context);
        pcre2_code_free(tail);
        pcre2_code_free(code);
    }
};

namespace {

pcre2_code* compile_code(std::string_view pattern, int* error_code, PCRE2_SIZE* error_offset) {
    return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                         PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, error_code, error_offset, nullptr);
}

// The e-mail pattern as PCRE2 runs it tries every start inside a run of local-part characters
// and scans that run to its end each time: quadratic on a long run without '@' ("a.a.a…").
// Since '@' is not a local-part character, a match starting anywhere in a run has the whole
// rest of the run as its local part, so one look at what follows each whole run gives the same
// matches in linear time.
constexpr std::string_view kEmailRun = R"([\w.+\-]+)";
constexpr std::string_view kEmailTail = R"(@[\w\-]+\.[\w]{2,})";

}  // namespace

MatchPattern::MatchPattern(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MatchPattern::MatchPattern(MatchPattern&&) noexcept = default;
MatchPattern& MatchPattern::operator=(MatchPattern&&) noexcept = default;
MatchPattern::~MatchPattern() = default;

Result<MatchPattern> MatchPattern::compile(std::string_view pattern) {
    auto impl = std::make_unique<Impl>();
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    if (pattern == kEmailPattern) {
        impl->code = compile_code(kEmailRun, &error_code, &error_offset);
        if (impl->code) impl->tail = compile_code(kEmailTail, &error_code, &error_offset);
        if (!impl->tail) return fail(fmt::format("Invalid pattern: {}", pcre2_message(error_code)));
    } else {
        impl->code = compile_code(pattern, &error_code, &error_offset);
        if (!impl->code)
            return fail(fmt::format("Invalid pattern at offset {}: {}", error_offset, pcre2_message(error_code)));
    }
    impl->context = pcre2_match_context_create(nullptr);
    if (!impl->context) return fail("Out of memory for the pattern's match context");
    pcre2_set_match_limit(impl->context, kMatchLimit);
    pcre2_set_depth_limit(impl->context, kDepthLimit);
    return MatchPattern(std::move(impl));
}

Result<size_t> count_matches(const MatchPattern& pattern, std::string_view text) {
    const MatchPattern::Impl& p = *pattern.impl_;
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
        pcre2_match_data_create_from_pattern(p.code, nullptr), &pcre2_match_data_free);
    if (!data) return fail("Out of memory for match data");
    const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    size_t count = 0;
    PCRE2_SIZE offset = 0;
    while (offset <= text.size()) {
        const int rc = pcre2_match(p.code, subject, text.size(), offset, 0, data.get(), p.context);
        if (rc == PCRE2_ERROR_NOMATCH) break;
        if (rc < 0) return fail(fmt::format("Pattern match failed: {}", pcre2_message(rc)));
        if (p.tail) {
            const PCRE2_SIZE run_end = pcre2_get_ovector_pointer(data.get())[1];
            const int tail_rc =
                pcre2_match(p.tail, subject, text.size(), run_end, PCRE2_ANCHORED, data.get(), p.context);
            if (tail_rc == PCRE2_ERROR_NOMATCH) {
                offset = run_end;
                continue;
            }
            if (tail_rc < 0) return fail(fmt::format("Pattern match failed: {}", pcre2_message(tail_rc)));
        }
        ++count;
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
        if (ov[1] > ov[0]) {
            offset = ov[1];
            continue;
        }
        // An empty match: step over one whole character so the next search starts on a boundary.
        if (ov[1] >= text.size()) break;
        offset = next_char_boundary(text, ov[1]);
    }
    return count;
}

}  // namespace moxu
