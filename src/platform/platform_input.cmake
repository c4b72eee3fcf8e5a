# Global hotkeys, the keyboard observer and synthetic input (X11), and the native windows
# (Xlib + Cairo). Each service keeps its own connection to the display.
moxu_library(moxu_platform_input
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/linux/x11_keyboard.cpp
    ${CMAKE_CURRENT_LIST_DIR}/linux/x11_service_thread.cpp
    ${CMAKE_CURRENT_LIST_DIR}/linux/global_hotkeys_x11.cpp
    ${CMAKE_CURRENT_LIST_DIR}/linux/keyboard_observer_x11.cpp
    ${CMAKE_CURRENT_LIST_DIR}/linux/input_injection_x11.cpp
  LIBS moxu_core moxu_platform_x11 PkgConfig::x11)

moxu_library(moxu_platform_window
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/linux/native_window_x11.cpp
  LIBS moxu_core moxu_platform_input moxu_platform_x11 PkgConfig::x11 PkgConfig::cairo PkgConfig::gio)
