# The settings record and the repositories over the shared connection.
moxu_library(moxu_repositories
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/user_settings.cpp
    ${CMAKE_CURRENT_LIST_DIR}/settings_repository.cpp
    ${CMAKE_CURRENT_LIST_DIR}/clipboard_repo.cpp
    ${CMAKE_CURRENT_LIST_DIR}/captures_repository.cpp
    ${CMAKE_CURRENT_LIST_DIR}/devices_repository.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ocr_language_repo.cpp
    ${CMAKE_CURRENT_LIST_DIR}/analytics_repository.cpp
  LIBS moxu_database moxu_localization moxu_platform_desktop nlohmann_json::nlohmann_json)
