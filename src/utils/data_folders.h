#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace moxu {

// The subfolder of the user's pictures folder that holds saved captures.
inline constexpr std::string_view kCapturesFolder = "MoxuNotes";

// "moxu-notes-tray" in the per-user roaming data folder: the database, its key file and the
// licence agreement marker. Nothing when the user's data folder is unknown.
std::optional<std::filesystem::path> roaming_data_folder();

// "moxu-notes-tray" in the per-user local data folder: OCR language data. Nothing when unknown.
std::optional<std::filesystem::path> local_data_folder();

// `base` joined with "MoxuNotes". Creating the folder is the caller's task.
std::filesystem::path join_product_folder(const std::filesystem::path& base);

// Where saved captures go: the pictures folder joined with "MoxuNotes", or "./MoxuNotes" when
// the user has no pictures folder.
std::filesystem::path captures_folder();

}  // namespace moxu
