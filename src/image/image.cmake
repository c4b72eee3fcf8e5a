# Image codecs over Leptonica, our own resampling, geometry and blur kernels.
moxu_library(moxu_image
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/image_io.cpp
    ${CMAKE_CURRENT_LIST_DIR}/image_resample.cpp
    ${CMAKE_CURRENT_LIST_DIR}/image_geometry.cpp
    ${CMAKE_CURRENT_LIST_DIR}/image_blur.cpp
  LIBS moxu_core PkgConfig::leptonica)
# The per-pixel loops of resampling, warps and blur gain much from vectorisation.
set_source_files_properties(
    ${CMAKE_CURRENT_LIST_DIR}/image_resample.cpp
    ${CMAKE_CURRENT_LIST_DIR}/image_blur.cpp
  PROPERTIES COMPILE_OPTIONS -O3)
