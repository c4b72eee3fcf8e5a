#include <asio/awaitable.hpp>

#include <cstdio>
#include <exception>

#include "core/log.h"
#include "core/result.h"
#include "core/runtime.h"

namespace {

asio::awaitable<moxu::Status> main_routine() {
    co_return moxu::ok();
}

}  // namespace

int main() {
    moxu::Runtime runtime;
    moxu::Status result = runtime.block_on(main_routine());
    runtime.shutdown();
    if (!result) {
        std::fprintf(stderr, "Error: %s\n", result.error().render().c_str());
        return 1;
    }
    return 0;
}
