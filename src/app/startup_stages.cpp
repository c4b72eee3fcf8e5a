#include "app/app_event_loop.h"

// GCC 12 pairs Asio's coroutine-frame recycling allocator (which falls back to ::operator new)
// with the frame's own operator delete and reports a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "app/bootstrap_coordinator.h"
#include "app/main_routine.h"
#include "app/persistence_startup.h"
#include "app/runtime_shutdown.h"
#include "app/runtime_startup.h"
#include "app/startup_platform_init.h"
#include "telemetry/usage_counters.h"

namespace moxu::app {

namespace {

asio::awaitable<Status> run_product_tray_program() {
    BootstrapSteps<PersistenceContext, RuntimeServices> steps;
    steps.runtime_startup = [](PersistenceContext& p) {
        return BootstrapStep<RuntimeServices>(run_runtime_startup(p.settings, p.repositories));
    };
    steps.presentation = [](PersistenceContext& p, RuntimeServices& s) {
        return BootstrapStep<void>(run_app_event_loop(p, s));
    };
    steps.shutdown = [](RuntimeServices& s) {
        return BootstrapStep<void>(run_runtime_shutdown(s, telemetry::AnalyticsService::instance()));
    };
    co_return co_await run_tray_program<PersistenceContext, RuntimeServices>([] { return run_persistence_startup(); },
                                                                             std::move(steps));
}

}  // namespace

// The stages this build has. The capture editor plugs in here when its module arrives; the
// tray, hotkeys, windows and daily tasks plug into the hooks of their steps.
MainRoutineStages product_startup_stages() {
    MainRoutineStages stages;
    stages.prepare_platform = prepare_platform;
    stages.run_tray_program = run_product_tray_program;
    return stages;
}

}  // namespace moxu::app
