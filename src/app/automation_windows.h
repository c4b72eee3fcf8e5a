#pragma once

// The script editor behind the command handler's window contract; every other window is the
// one `others` gives.

#include <memory>

#include "app/command_contracts.h"

namespace moxu::app {

std::unique_ptr<AppWindows> with_automation_editor(std::unique_ptr<AppWindows> others);

}  // namespace moxu::app
