#pragma once

// What the capture editor's automation toolbar needs of the automation subsystem beyond the
// script text: replaying a recording over a folder, and the script editor. The toolbar calls
// them; the subsystem that owns replay and the editor implements them.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "automation/automation_action.h"

namespace moxu {

class AutomationContract {
public:
    virtual ~AutomationContract() = default;
    // Replays `steps` over the folder's images, writes the results into its "output" folder and
    // tells the user when done. Called on a thread of its own, which it may block.
    virtual void play(std::filesystem::path folder, std::vector<AutomationAction> steps) = 0;
    // Opens the script editor with `text` (once; a second call while it is open is dropped) and
    // returns; `on_closed` runs on the main thread's GLib loop when the editor is gone (at once
    // when it could not open). Called on the main thread, whose GLib loop the caller runs until
    // then: the capture overlay stays hidden meanwhile, as it holds the keyboard and pointer.
    virtual void open_script_editor(std::string text, std::optional<std::string> folder,
                                    std::optional<std::filesystem::path> script_path,
                                    std::function<void()> on_closed) = 0;
};

}  // namespace moxu
