#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

typedef struct _GtkSettings GtkSettings;

namespace moxu::app {

// Prepares the process for the tray program, on the main thread, before any task of ours
// runs: logging and the start banner, the executable's folder as working folder, the
// environment for runtime files beside the executable, and GTK. No step can end the start-up;
// each failure is logged and the next step follows.
void prepare_platform();

// The running executable (/proc/self/exe); nothing when it cannot be read.
std::optional<std::filesystem::path> current_executable_path();

// Makes `folder` the current folder, logging the outcome.
void set_working_folder(const std::filesystem::path& folder);

// Points the environment at the runtime folders that really lie beside the executable
// (tessdata, share, share/glib-2.0/schemas, lib/gstreamer-1.0). Nothing else is changed.
void prepare_environment(const std::filesystem::path& executable_folder);

// Puts `folder` at the front of the ':'-separated list in `name` unless it is already listed.
// `default_when_unset` stands in for an unset or empty variable (the value its readers assume).
void prepend_env_path(std::string_view name, const std::filesystem::path& folder,
                      std::string_view default_when_unset = {});

// Initialises GTK on this thread and tunes its font rendering; false when GTK is unavailable.
// Leaves the numeric locale at "C" either way.
bool initialize_gtk();
// Decides between the X11 and the Wayland side of the platform for the rest of the run: the
// session's kind and the desktop portal's interfaces.
void choose_desktop_session();

// Whether initialize_gtk() brought GTK up in this process.
bool gtk_initialized();

// Set the property only when the settings class has it.
void set_gtk_int_property(GtkSettings* settings, const char* name);
void set_gtk_string_property(GtkSettings* settings, const char* name, const char* value);

}  // namespace moxu::app
