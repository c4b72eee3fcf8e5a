moxu_add_gtest(moxu_telemetry_upload_tests LABELS net
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/usage_upload_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/auto_update_test.cpp
  LIBS moxu_telemetry_upload moxu_https_server PkgConfig::crypto)
moxu_add_gtest(moxu_telemetry_update_dbus_tests LABELS dbus
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/auto_update_notification_test.cpp
  LIBS moxu_telemetry_upload moxu_https_server PkgConfig::gio)
