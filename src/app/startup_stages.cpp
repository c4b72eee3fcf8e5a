#include "app/main_routine.h"
#include "app/startup_platform_init.h"

namespace moxu::app {

// The stages this build has. The capture editor, the persistence start-up and the three
// coordinator steps plug in here as their modules arrive.
MainRoutineStages product_startup_stages() {
    MainRoutineStages stages;
    stages.prepare_platform = prepare_platform;
    return stages;
}

}  // namespace moxu::app
