#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace moxu {

// An error is a short English message with the chain of causes beneath it. Callers add
// context on the way up; the innermost cause usually says what the OS or a library said.
class Error {
public:
    Error() = default;
    explicit Error(std::string message, std::optional<int> native_code = std::nullopt)
        : message_(std::move(message)), native_code_(native_code) {}

    // This error becomes the cause of a new error with the given message.
    [[nodiscard]] Error context(std::string message) const&;
    [[nodiscard]] Error context(std::string message) &&;

    const std::string& message() const { return message_; }

    // The first native code (errno, SQLite result code, ...) found from this error down its
    // causes, so a code survives any number of added contexts.
    std::optional<int> native_code() const;
    // True when any element of the chain carries this native code.
    bool has_native_code(int code) const;

    // The chain as messages: this error at index 0, then its causes outermost first.
    std::vector<std::string> chain() const;
    const Error* cause() const { return cause_.get(); }

    // "msg", or "msg\n\nCaused by:\n    cause" (numbered "    0: ..." with two or more causes).
    std::string render() const;
    // "msg: cause: cause", for log lines and notifications that have one line.
    std::string one_line() const;
    // "Startup failure: msg\n" then "  [i] element\n" for every element of the chain.
    std::string render_failure_report() const;

private:
    std::string message_;
    std::optional<int> native_code_;
    std::shared_ptr<const Error> cause_;
};

}  // namespace moxu

namespace moxu {
// An operating-system error in the usual form "No such file or directory (os error 2)",
// keeping the errno as native code.
Error os_error(int errnum);
}  // namespace moxu
