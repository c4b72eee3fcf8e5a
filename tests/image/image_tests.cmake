moxu_add_gtest(moxu_image_tests LABELS unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/image_test.cpp
  LIBS moxu_image)
