# The encrypted database: SQLCipher wrapper, its strict column readers, the database service and the schema.
moxu_library(moxu_database
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/sqlite.cpp
    ${CMAKE_CURRENT_LIST_DIR}/column_reader.cpp
    ${CMAKE_CURRENT_LIST_DIR}/schema.cpp
    ${CMAKE_CURRENT_LIST_DIR}/database_service.cpp
  LIBS moxu_core moxu_security moxu_platform_secrets moxu_utils PkgConfig::sqlcipher PkgConfig::crypto)
