# The database key and its protected key file.
moxu_library(moxu_security
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/base64.cpp
    ${CMAKE_CURRENT_LIST_DIR}/key_manager.cpp
  LIBS moxu_core moxu_platform_secrets PkgConfig::crypto nlohmann_json::nlohmann_json)

# The tray password and its lock rules.
moxu_library(moxu_password_lock
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/password_lock.cpp
  LIBS moxu_core moxu_repositories PkgConfig::crypto PkgConfig::argon2)
