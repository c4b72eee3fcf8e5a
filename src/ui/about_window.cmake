# The About window, with the versions of the libraries the program runs on read at run time.
moxu_library(moxu_about_window
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/about_window.cpp
    ${CMAKE_CURRENT_LIST_DIR}/library_versions.cpp
  LIBS moxu_ui_common moxu_eula moxu_localization moxu_themes moxu_database PkgConfig::gtk3 PkgConfig::cairo
       PkgConfig::crypto PkgConfig::tesseract PkgConfig::curl PkgConfig::qrencode PkgConfig::pcre2
       nlohmann_json::nlohmann_json)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/about_window.cpp PROPERTIES
  COMPILE_DEFINITIONS "MOXU_APP_VERSION=\"${PROJECT_VERSION}\"")
