#include "app/app_event_loop.h"
#include "app/command_line_editor.h"

// GCC 12 pairs Asio's coroutine-frame recycling allocator (which falls back to ::operator new)
// with the frame's own operator delete and reports a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "app/bootstrap_coordinator.h"
#include "app/desktop_presentation.h"
#include "app/main_routine.h"
#include "app/persistence_startup.h"
#include "app/runtime_shutdown.h"
#include "app/runtime_startup.h"
#include "app/startup_platform_init.h"
#include "ocr/ui/ocr_language_window.h"
#include "telemetry/usage_counters.h"
#include "ui/wizard/initial_wizard.h"

namespace moxu::app {

namespace {

PersistenceHooks persistence_hooks() {
    PersistenceHooks hooks;
    hooks.run_initial_wizard = ui::wizard::first_run_wizard();
    hooks.open_ocr_language_window = [](std::shared_ptr<OCRLanguageService> service,
                                        std::shared_ptr<LocalizationManager> localization) {
        return ocr_language_window::open(std::move(service), std::move(localization));
    };
    return hooks;
}

asio::awaitable<Status> run_product_tray_program() {
    BootstrapSteps<PersistenceContext, RuntimeServices> steps;
    steps.runtime_startup = [](PersistenceContext& p) {
        return BootstrapStep<RuntimeServices>(run_runtime_startup(p.settings, p.repositories));
    };
    steps.presentation = [](PersistenceContext& p, RuntimeServices& s) {
        return BootstrapStep<void>(run_desktop_presentation(p, s));
    };
    steps.shutdown = [](RuntimeServices& s) {
        return BootstrapStep<void>(run_runtime_shutdown(s, telemetry::AnalyticsService::instance()));
    };
    co_return co_await run_tray_program<PersistenceContext, RuntimeServices>([] { return run_persistence_startup(persistence_hooks()); },
                                                                             std::move(steps));
}

}  // namespace

// The stages this build has: the tray program and, for an image named on the command line, the
// capture editor.
MainRoutineStages product_startup_stages() {
    MainRoutineStages stages;
    stages.prepare_platform = prepare_platform;
    stages.open_command_line_image = [](std::filesystem::path image) -> asio::awaitable<Status> {
        co_return co_await run_command_line_image(image);
    };
    stages.run_tray_program = run_product_tray_program;
    return stages;
}

}  // namespace moxu::app
