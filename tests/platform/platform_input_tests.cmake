moxu_add_gtest(moxu_platform_input_tests LABELS x11
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/global_hotkeys_x11_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/keyboard_observer_x11_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/input_injection_x11_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/native_window_x11_test.cpp
  LIBS moxu_platform_input moxu_platform_window PkgConfig::x11 PkgConfig::cairo PkgConfig::gio)

# The fakes later modules test against keep the same contract.
moxu_add_gtest(moxu_platform_input_fakes_tests LABELS unit
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/global_hotkeys_fake_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/keyboard_observer_fake_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/input_injection_fake_test.cpp
  LIBS moxu_core)

# The overlay's windows in the headless Wayland session.
moxu_add_gtest(moxu_platform_window_wayland_tests LABELS wayland
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/native_window_wayland_test.cpp
  LIBS moxu_platform_window moxu_capture_overlay_ui PkgConfig::gtk3 PkgConfig::x11 PkgConfig::gio)
