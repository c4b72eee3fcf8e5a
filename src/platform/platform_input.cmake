# Global hotkeys, the keyboard observer and synthetic input (X11), and the native windows
# (Xlib + Cairo). Each service keeps its own connection to the display.
moxu_library(moxu_platform_input
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/linux/x11_keyboard.cpp
    ${CMAKE_CURRENT_LIST_DIR}/linux/x11_service_thread.cpp
    ${CMAKE_CURRENT_LIST_DIR}/linux/global_hotkeys_x11.cpp
    ${CMAKE_CURRENT_LIST_DIR}/linux/keyboard_observer_x11.cpp
    ${CMAKE_CURRENT_LIST_DIR}/linux/input_injection_x11.cpp
    ${CMAKE_CURRENT_LIST_DIR}/linux/global_shortcuts_portal.cpp
    ${CMAKE_CURRENT_LIST_DIR}/linux/input_backends.cpp
  LIBS moxu_core moxu_platform_x11 moxu_platform_session PkgConfig::x11 PkgConfig::gio)

# Under Wayland the overlay is GTK's (a layer-shell surface where Debian's gtk-layer-shell is
# installed and the compositor has the protocol).
pkg_check_modules(gtk_layer_shell QUIET IMPORTED_TARGET gtk-layer-shell-0)
set(moxu_window_libs moxu_core moxu_platform_input moxu_platform_x11 moxu_platform_session PkgConfig::x11
    PkgConfig::cairo PkgConfig::gio PkgConfig::gtk3)
if(gtk_layer_shell_FOUND)
  list(APPEND moxu_window_libs PkgConfig::gtk_layer_shell)
endif()
moxu_library(moxu_platform_window
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/linux/native_window.cpp
    ${CMAKE_CURRENT_LIST_DIR}/linux/native_window_x11.cpp
    ${CMAKE_CURRENT_LIST_DIR}/linux/native_window_gtk.cpp
  LIBS ${moxu_window_libs})
if(gtk_layer_shell_FOUND)
  target_compile_definitions(moxu_platform_window PRIVATE MOXU_HAVE_GTK_LAYER_SHELL)
endif()
