#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "automation/automation_action.h"
#include "core/result.h"

namespace moxu::automation_service {

// The input images of a working folder, sorted by name byte for byte. Never fails: a folder
// that cannot be read holds no images.
std::vector<std::filesystem::path> list_images(const std::filesystem::path& folder);

// One script line for a step, after `indent`.
std::string action_to_script_line(const AutomationAction& action, std::string_view indent);

// The script of a recording: a loop over the folder's images, or without a folder a template
// for the user to complete. `created_unix` is the time its header names (local time).
std::string generate_script(const std::vector<AutomationAction>& actions, const std::optional<std::string>& folder,
                            int64_t created_unix);
std::string generate_script(const std::vector<AutomationAction>& actions, const std::optional<std::string>& folder);

// A text as a script string literal, quotes included, escaped by the lexer's rules so that it
// reads back as itself.
std::string script_string_literal(std::string_view text);

// Writes the script as "automation_<%Y%m%d_%H%M%S>.rhai" (local time of `now_unix`) into the
// folder; a name already taken gets "_1", "_2", ... The folder itself is not created.
Result<std::filesystem::path> save_script(const std::filesystem::path& folder, std::string_view script,
                                          int64_t now_unix);
Result<std::filesystem::path> save_script(const std::filesystem::path& folder, std::string_view script);

}  // namespace moxu::automation_service
