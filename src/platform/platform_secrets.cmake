# The user-bound protection of small secrets (the database key file): Secret Service + OpenSSL.
moxu_library(moxu_platform_secrets
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/linux/data_protection_linux.cpp
  LIBS moxu_core PkgConfig::libsecret PkgConfig::crypto)
