#include "app/bootstrap_execution_policy.h"

#include "core/log.h"

namespace moxu::app {

BootstrapStage next_stage(BootstrapStage finished, bool succeeded) {
    switch (finished) {
        case BootstrapStage::runtime_startup: return succeeded ? BootstrapStage::presentation : BootstrapStage::finished;
        case BootstrapStage::presentation: return BootstrapStage::shutdown;
        case BootstrapStage::shutdown:
        case BootstrapStage::finished: return BootstrapStage::finished;
    }
    return BootstrapStage::finished;
}

Status combine_outcomes(Status presentation, Status shutdown) {
    if (!presentation) {
        if (!shutdown) LOG_WARN("Runtime shutdown failed after presentation error: {}", shutdown.error().render());
        return presentation;
    }
    return shutdown;
}

}  // namespace moxu::app
