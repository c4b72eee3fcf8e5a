#pragma once

// The automation subsystem's side of the capture toolbar's contract: replays and the script
// editor. One object for the program; `cancel_replays` stops running replays (at shutdown).

#include <atomic>

#include "automation/automation_contract.h"

namespace moxu {

class AutomationRunner final : public AutomationContract {
public:
    void play(std::filesystem::path folder, std::vector<AutomationAction> steps) override;
    void open_script_editor(std::string text, std::optional<std::string> folder,
                            std::optional<std::filesystem::path> script_path, std::function<void()> on_closed) override;
    // Replays stop before their next image; the closing message still comes.
    void cancel_replays() { cancel_ = true; }

private:
    std::atomic<bool> cancel_{false};
};

}  // namespace moxu
