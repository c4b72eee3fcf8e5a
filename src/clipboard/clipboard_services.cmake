# Clipboard services: the encrypted cache, the content analyzer, the JSON export and the
# encrypted backup.
moxu_library(moxu_clipboard_services
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/clipboard_crypto.cpp
    ${CMAKE_CURRENT_LIST_DIR}/clipboard_cache.cpp
    ${CMAKE_CURRENT_LIST_DIR}/clipboard_analyzer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/clipboard_export_service.cpp
  LIBS moxu_core moxu_repositories nlohmann_json::nlohmann_json
       PkgConfig::crypto PkgConfig::argon2)
