moxu_add_gtest(moxu_capture_overlay_tests LABELS unit
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/overlay_input_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/drawing_tools_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/overlay_compose_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/overlay_toolbars_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/toolbar_painting_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/lsan_suppressions.cpp
  LIBS moxu_capture_overlay)
target_compile_definitions(moxu_capture_overlay_tests PRIVATE MOXU_TEST_REFERENCE_DIR="${CMAKE_CURRENT_LIST_DIR}/reference")
moxu_add_gtest(moxu_capture_overlay_x11_tests LABELS x11
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/area_selection_overlay_x11_test.cpp ${CMAKE_CURRENT_LIST_DIR}/lsan_suppressions.cpp
  LIBS moxu_capture_overlay_ui PkgConfig::x11)
