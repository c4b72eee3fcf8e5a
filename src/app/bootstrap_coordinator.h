#pragma once

#include <asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <utility>

#include "app/bootstrap_execution_policy.h"
#include "app/bootstrap_steps.h"
#include "core/result.h"

namespace moxu::app {

// The three steps after the persistence start-up. `Persistence` is what the persistence
// start-up produced, `Services` what the runtime start-up produces. A step that no module
// provides yet is left empty: the coordinator then runs with the steps that exist (without a
// runtime start-up there is nothing for the other two to work on, so none runs).
template <typename Persistence, typename Services>
struct BootstrapSteps {
    std::function<BootstrapStep<Services>(Persistence&)> runtime_startup;
    std::function<BootstrapStep<void>(Persistence&, Services&)> presentation;
    std::function<BootstrapStep<void>(Services&)> shutdown;
};

// Runs runtime start-up, presentation and shutdown in order and returns the combined result.
// The services are released before the persistence context; the persistence context releases
// its own parts in the order of its members.
template <typename Persistence, typename Services>
asio::awaitable<Status> run_bootstrap_coordinator(Persistence persistence_in,
                                                  BootstrapSteps<Persistence, Services> steps) {
    std::optional<Persistence> persistence(std::move(persistence_in));
    std::optional<Services> services;
    Status presentation_outcome;
    Status result;

    BootstrapStage stage = steps.runtime_startup ? BootstrapStage::runtime_startup : BootstrapStage::finished;
    while (stage != BootstrapStage::finished) {
        bool succeeded = true;
        switch (stage) {
            case BootstrapStage::runtime_startup: {
                Result<Services> started = co_await steps.runtime_startup(*persistence).run();
                succeeded = started.has_value();
                if (succeeded) services.emplace(std::move(started).value());
                else result = std::move(started).error();
                break;
            }
            case BootstrapStage::presentation:
                if (steps.presentation) presentation_outcome = co_await steps.presentation(*persistence, *services).run();
                succeeded = presentation_outcome.has_value();
                break;
            case BootstrapStage::shutdown: {
                Status shutdown_outcome;
                if (steps.shutdown) shutdown_outcome = co_await steps.shutdown(*services).run();
                succeeded = shutdown_outcome.has_value();
                result = combine_outcomes(std::move(presentation_outcome), std::move(shutdown_outcome));
                break;
            }
            case BootstrapStage::finished: break;
        }
        stage = next_stage(stage, succeeded);
    }

    services.reset();
    persistence.reset();
    co_return result;
}

// The tray program after the platform preparation: the persistence start-up, synchronously on
// this thread (a first-run wizard may keep it busy), then the coordinator with its context.
// This is what the main routine's `run_tray_program` stage runs once those modules exist.
template <typename Persistence, typename Services>
asio::awaitable<Status> run_tray_program(std::function<Result<Persistence>()> persistence_startup,
                                         BootstrapSteps<Persistence, Services> steps) {
    Result<Persistence> persistence = persistence_startup();
    if (!persistence) co_return std::move(persistence).error();
    co_return co_await run_bootstrap_coordinator(std::move(persistence).value(), std::move(steps));
}

}  // namespace moxu::app
