# libsodium's Argon2id is the independent check of the backup key derivation.
pkg_check_modules(sodium REQUIRED IMPORTED_TARGET libsodium)

moxu_add_gtest(moxu_clipboard_services_tests LABELS unit
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/clipboard_cache_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/clipboard_analyzer_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/clipboard_export_service_test.cpp
  LIBS moxu_clipboard_services PkgConfig::sodium)

moxu_add_gtest(moxu_clipboard_services_storage_tests LABELS storage
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/clipboard_backup_storage_test.cpp
  LIBS moxu_clipboard_services)
