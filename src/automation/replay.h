#pragma once

// Replaying a recording over the images of a working folder into its "output" folder.

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "automation/automation_action.h"
#include "core/result.h"
#include "core/rgba_image.h"

namespace moxu::automation_service {

struct ReplayOptions {
    // The number of images the caller listed before starting; the closing message names it.
    size_t total = 0;
    // The folder whose "output" folder is opened at the end; the working folder when empty.
    std::filesystem::path base_folder;
    // Set from another thread to stop before the next image.
    const std::atomic<bool>* cancel = nullptr;
    // Shows a message and returns when the user has closed it. Null: only logged.
    std::function<void(const std::string& caption, const std::string& text)> show_message;
    // Opens a folder in the file manager. Null: nothing is opened.
    std::function<void(const std::filesystem::path& folder)> open_folder;
};

struct ReplaySummary {
    size_t listed = 0;
    size_t processed = 0;
    std::vector<std::string> errors;
    bool cancelled = false;
    // Set when the output folder or results.txt could not be written.
    std::optional<std::string> failure;
    std::string message;  // the text of the closing message
};

// The thread body of a replay: every listed image through `process_image`, the results into
// "output", then the closing message. Blocks until the message has been closed.
ReplaySummary play(const std::filesystem::path& folder, const std::vector<AutomationAction>& actions,
                   const ReplayOptions& options);

// The steps applied to one decoded image. Gives the OCR text when an OCR step succeeded, or the
// reason the image failed. Written files never replace others: a taken name gets "_1", "_2", ...
Result<std::optional<std::string>> process_image(RgbaImage image, const std::vector<AutomationAction>& actions,
                                                 const std::filesystem::path& output_folder,
                                                 const std::filesystem::path& image_path,
                                                 const std::string& batch_timestamp);

// "%Y%m%d_%H%M%S" in local time.
std::string timestamp_text(std::time_t when);

}  // namespace moxu::automation_service
