#pragma once

#include <asio/awaitable.hpp>

#include <utility>

#include "core/result.h"

namespace moxu::app {

// One start-up step: an owned asynchronous operation that is awaited once and hands over the
// step's result. Steps take the objects they need by reference from the main routine, which
// keeps those objects alive for as long as the step runs; nothing is copied into a step.
template <typename T>
class BootstrapStep {
public:
    explicit BootstrapStep(asio::awaitable<Result<T>> operation) : operation_(std::move(operation)) {}

    // Awaiting this runs the step: it suspends while the step waits and resumes with its result.
    asio::awaitable<Result<T>> run() && { return std::move(operation_); }

private:
    asio::awaitable<Result<T>> operation_;
};

}  // namespace moxu::app
