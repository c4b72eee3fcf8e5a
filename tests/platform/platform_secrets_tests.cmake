moxu_add_gtest(moxu_platform_secrets_tests LABELS storage
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/data_protection_test.cpp
  LIBS moxu_platform_secrets)
moxu_add_gtest(moxu_platform_secrets_dbus_tests LABELS dbus
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/data_protection_secret_service_test.cpp
  LIBS moxu_platform_secrets moxu_database PkgConfig::libsecret)
# The desktop's keyring prompt on the shared display, played by the test.
moxu_add_gtest(moxu_platform_keyring_prompt_tests LABELS x11
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/data_protection_keyring_prompt_test.cpp
  LIBS moxu_platform_secrets moxu_database PkgConfig::libsecret)
