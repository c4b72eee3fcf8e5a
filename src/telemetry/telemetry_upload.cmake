# The maker's server: where it is, the daily usage upload and the daily update check.
set(MOXU_MAKER_SERVER_URL "" CACHE STRING "Base https address of the maker's server (usage upload, update check); empty = both off")
moxu_library(moxu_telemetry_upload
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/maker_server.cpp
    ${CMAKE_CURRENT_LIST_DIR}/signing_key.cpp
    ${CMAKE_CURRENT_LIST_DIR}/usage_upload.cpp
    ${CMAKE_CURRENT_LIST_DIR}/auto_update.cpp
  LIBS moxu_core moxu_repositories moxu_net moxu_utils moxu_platform_desktop_services moxu_asio
       PkgConfig::crypto nlohmann_json::nlohmann_json fmt::fmt)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/maker_server.cpp PROPERTIES
  COMPILE_DEFINITIONS "MOXU_MAKER_SERVER_URL=\"${MOXU_MAKER_SERVER_URL}\";MOXU_APP_VERSION=\"${PROJECT_VERSION}\"")
