#pragma once

#include <exception>
#include <functional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <thread>

namespace moxu {

// An exception that carries where it was raised; what panic.log reports as the location.
class Panic : public std::runtime_error {
public:
    Panic(const std::string& message, std::source_location where) : std::runtime_error(message), where_(where) {}
    const std::source_location& where() const { return where_; }

private:
    std::source_location where_;
};

[[noreturn]] void panic(const std::string& message, std::source_location where = std::source_location::current());

// "panic at {file}:{line}:{col}: {msg}\n" into panic.log. The message is the exception's text,
// "non-string panic payload" for anything that is not an exception with a text; the location
// is known only for Panic, else "<unknown>".
void write_panic_log(std::exception_ptr error);
std::string panic_text(std::exception_ptr error);

// Makes std::terminate write panic.log before the process ends.
void install_panic_hook();

// Starts a named native thread. An exception escaping `body` is written to panic.log and ends
// only this thread.
std::thread spawn_thread(std::string name, std::function<void()> body);

}  // namespace moxu
