/*
 * Builds chains of errors and reads them back as codes or text. Adding context makes the current
 * error the constant, shared cause of a new one, so copies of an error share the causes beneath
 * it. Lookups and renderers follow cause_ outwards-in until it is null.
 */
#include "core/error.h"

#include <fmt/format.h>

namespace moxu {

Error Error::context(std::string message) const& {
    Error outer(std::move(message));
    outer.cause_ = std::make_shared<const Error>(*this);
    return outer;
}

Error Error::context(std::string message) && {
    // The new outer error has no native code of its own, so native_code() finds the one further
    // down.
    Error outer(std::move(message));
    outer.cause_ = std::make_shared<const Error>(std::move(*this));
    return outer;
}

std::optional<int> Error::native_code() const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
        if (e->native_code_) return e->native_code_;
    }
    return std::nullopt;
}

bool Error::has_native_code(int code) const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
        // An empty optional never equals an int, so an error without a code does not match even 0.
        if (e->native_code_ == code) return true;
    }
    return false;
}

std::vector<std::string> Error::chain() const {
    std::vector<std::string> out;
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) out.push_back(e->message_);
    return out;
}

std::string Error::render() const {
    std::string out = message_;
    auto all = chain();
    if (all.size() <= 1) return out;
    out += "\n\nCaused by:";
    // The chain includes this error: size 2 is one unnumbered cause, size 3 gives causes 0 and 1.
    const bool numbered = all.size() > 2;
    for (size_t i = 1; i < all.size(); ++i) {
        if (numbered) {
            out += fmt::format("\n    {}: {}", i - 1, all[i]);
        } else {
            out += fmt::format("\n    {}", all[i]);
        }
    }
    return out;
}

std::string Error::one_line() const {
    std::string out;
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
        if (e != this) out += ": ";
        out += e->message_;
    }
    return out;
}

std::string Error::render_failure_report() const {
    std::string out = fmt::format("Startup failure: {}\n", message_);
    auto all = chain();
    for (size_t i = 0; i < all.size(); ++i) out += fmt::format("  [{}] {}\n", i, all[i]);
    return out;
}

}  // namespace moxu

#include <cstring>

namespace moxu {
Error os_error(int errnum) {
    char buf[256];
    // This strerror_r returns the text's address, which may lie outside buf, so only the returned
    // pointer is read.
    const char* text = strerror_r(errnum, buf, sizeof buf);
    return Error(fmt::format("{} (os error {})", text, errnum), errnum);
}
}  // namespace moxu
