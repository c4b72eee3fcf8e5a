# Clipboard services: the encrypted cache, the content analyzer, the JSON export and the
# encrypted backup, and the usage counters' pattern matching.
moxu_library(moxu_clipboard_services
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/clipboard_crypto.cpp
    ${CMAKE_CURRENT_LIST_DIR}/clipboard_cache.cpp
    ${CMAKE_CURRENT_LIST_DIR}/clipboard_analyzer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/clipboard_export_service.cpp
    ${CMAKE_CURRENT_LIST_DIR}/count_matches.cpp
  LIBS moxu_core moxu_clipboard_item moxu_repositories nlohmann_json::nlohmann_json
       PkgConfig::crypto PkgConfig::argon2 PkgConfig::pcre2)
