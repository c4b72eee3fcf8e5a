#pragma once

#include "core/result.h"

namespace moxu::app {

// Which step the coordinator is waiting for.
enum class BootstrapStage { runtime_startup, presentation, shutdown, finished };

// The stage that follows a finished one. A failed runtime start-up ends everything (there is
// nothing to present and nothing to shut down); the shutdown follows the presentation whatever
// the presentation's outcome.
BootstrapStage next_stage(BootstrapStage finished, bool succeeded);

// The coordinator's result from the two last outcomes. A failed presentation wins and a
// failed shutdown after it is only logged as a warning; otherwise the shutdown decides.
Status combine_outcomes(Status presentation, Status shutdown);

}  // namespace moxu::app
