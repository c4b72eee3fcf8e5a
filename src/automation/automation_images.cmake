# What the image built-ins and the replay share, and the replay over a folder's images.
moxu_library(moxu_automation_images
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/automation_images.cpp
    ${CMAKE_CURRENT_LIST_DIR}/replay.cpp
  LIBS moxu_core moxu_automation_service moxu_image moxu_ocr moxu_platform_x11)
