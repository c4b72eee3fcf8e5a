#include "core/panic.h"

#include <fmt/format.h>
#include <pthread.h>

#include <cstdlib>

#include "core/diagnostic_files.h"

namespace moxu {

void panic(const std::string& message, std::source_location where) { throw Panic(message, where); }

std::string panic_text(std::exception_ptr error) {
    std::string location = "<unknown>";
    std::string message = "non-string panic payload";
    try {
        if (error) std::rethrow_exception(error);
    } catch (const Panic& p) {
        location = fmt::format("{}:{}:{}", p.where().file_name(), p.where().line(), p.where().column());
        message = p.what();
    } catch (const std::exception& e) {
        message = e.what();
    } catch (const std::string& s) {
        message = s;
    } catch (const char* s) {
        message = s ? s : message;
    } catch (...) {
    }
    return fmt::format("panic at {}: {}\n", location, message);
}

void write_panic_log(std::exception_ptr error) { write_diagnostic_file("panic.log", panic_text(error)); }

namespace {
[[noreturn]] void on_terminate() {
    write_panic_log(std::current_exception());
    std::abort();
}
}  // namespace

void install_panic_hook() { std::set_terminate(on_terminate); }

std::thread spawn_thread(std::string name, std::function<void()> body) {
    return std::thread([name = std::move(name), body = std::move(body)]() mutable {
        // Linux keeps at most 15 characters of a thread name.
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        try {
            body();
        } catch (...) {
            write_panic_log(std::current_exception());
        }
    });
}

}  // namespace moxu
