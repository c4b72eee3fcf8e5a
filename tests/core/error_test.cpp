#include <gtest/gtest.h>

#include "core/error.h"
#include "core/result.h"

namespace moxu {
namespace {

struct RenderCase {
    const char* name;
    std::vector<std::string> chain;  // outermost first
    std::string render;
    std::string report;
};

Error build(const std::vector<std::string>& chain) {
    Error e(chain.back());
    for (size_t i = chain.size() - 1; i-- > 0;) e = e.context(chain[i]);
    return e;
}

TEST(ErrorRendering, TableIsByteExact) {
    const RenderCase cases[] = {
        {"no cause", {"Failed to open database"}, "Failed to open database",
         "Startup failure: Failed to open database\n  [0] Failed to open database\n"},
        {"one cause", {"Failed to open database", "file is not a database"},
         "Failed to open database\n\nCaused by:\n    file is not a database",
         "Startup failure: Failed to open database\n  [0] Failed to open database\n  [1] file is not a database\n"},
        {"two causes", {"Runtime startup failed", "Failed to bind TCP listener", "Address already in use (os error 98)"},
         "Runtime startup failed\n\nCaused by:\n    0: Failed to bind TCP listener\n    1: Address already in use (os error 98)",
         "Startup failure: Runtime startup failed\n  [0] Runtime startup failed\n  [1] Failed to bind TCP listener\n"
         "  [2] Address already in use (os error 98)\n"},
    };
    for (const auto& c : cases) {
        Error e = build(c.chain);
        EXPECT_EQ(e.render(), c.render) << c.name;
        EXPECT_EQ(e.render_failure_report(), c.report) << c.name;
        EXPECT_EQ(e.chain(), c.chain) << c.name;
    }
}

TEST(ErrorRendering, OneLineJoinsTheChain) {
    EXPECT_EQ(build({"Failed to open database"}).one_line(), "Failed to open database");
    EXPECT_EQ(build({"Runtime startup failed", "Failed to bind TCP listener", "Address already in use (os error 98)"})
                  .one_line(),
              "Runtime startup failed: Failed to bind TCP listener: Address already in use (os error 98)");
}

TEST(ErrorChain, NativeCodeSurvivesContexts) {
    Error e = Error("file is not a database", 26).context("Failed to read schema").context("Failed to open database");
    EXPECT_EQ(e.native_code(), 26);
    EXPECT_TRUE(e.has_native_code(26));
    EXPECT_FALSE(e.has_native_code(5));
    EXPECT_EQ(os_error(2).message(), "No such file or directory (os error 2)");
    EXPECT_EQ(os_error(2).native_code(), 2);
}

Result<int> parse_positive(int v) {
    if (v <= 0) return fail("not positive");
    return v;
}

Result<int> doubled(int v) {
    MOXU_TRY_ASSIGN(int x, parse_positive(v));
    return x * 2;
}

Status check(int v) {
    MOXU_TRY(parse_positive(v));
    return ok();
}

TEST(ResultFlow, TryMacrosPassValuesAndErrors) {
    EXPECT_EQ(doubled(4).value(), 8);
    ASSERT_FALSE(doubled(-1));
    EXPECT_EQ(doubled(-1).error().message(), "not positive");
    EXPECT_TRUE(check(1));
    Status bad = check(0).context("Checking failed");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().chain(), (std::vector<std::string>{"Checking failed", "not positive"}));
}

}  // namespace
}  // namespace moxu
