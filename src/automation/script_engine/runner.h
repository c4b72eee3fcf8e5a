#pragma once

#include <atomic>
#include <cstddef>
#include <stdexcept>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "automation/script_engine/evaluator.h"

namespace moxu::script_engine {

// What a run's built-ins may need to know about the run.
struct RunContext {
    std::filesystem::path folder;
    std::filesystem::path output_folder;
    std::string batch_timestamp;
    // Set by another thread to stop the run at the next loop turn or built-in call.
    const std::atomic<bool>* cancel = nullptr;
};

// Adds a group of built-ins to a run's table. Each group is one registrar in the runner's list.
using BuiltinRegistrar = void (*)(BuiltinTable& table, const RunContext& run);

// contains, starts_with, ends_with, is_empty, len, to_lower, to_upper, trim, print, wait_ms.
void register_text_builtins(BuiltinTable& table, const RunContext& run);
// current_timestamp, images_in_folder, load_image, crop_area, apply_perspective, apply_curve,
// apply_drawings, ocr_and_copy, save_ocr_to_text, copy_to_clipboard, save_to_folder.
void register_image_builtins(BuiltinTable& table, const RunContext& run);

// A fresh table with every built-in the program knows.
BuiltinTable make_builtin_table(const RunContext& run);

// Runs a script over a folder on the calling thread and gives the number of images the folder
// held at the start. Only a failure to create the "output" folder is an error.
Result<size_t> run_script(const std::filesystem::path& folder, std::string_view script);
// The same, stopped at the next loop turn or built-in call once `cancel` is set.
Result<size_t> run_script(const std::filesystem::path& folder, std::string_view script,
                          const std::atomic<bool>* cancel);

// "%Y%m%d_%H%M%S" in local time.
std::string local_timestamp(std::time_t when);

// Full Unicode case mappings (sharp s to SS, final sigma).
std::string to_lower_text(std::string_view text);
std::string to_upper_text(std::string_view text);
// Without leading and trailing Unicode White_Space.
std::string trim_text(std::string_view text);

// The longest a single wait_ms call sleeps.
inline constexpr int64_t kMaxWaitMs = 60'000;
// How long wait_ms sleeps for these arguments.
int64_t wait_ms_duration(const std::vector<ScriptValue>& args);

}  // namespace moxu::script_engine
