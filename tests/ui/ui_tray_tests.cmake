# The tray against a panel played on a private session bus.
moxu_add_gtest(moxu_ui_tray_dbus_tests LABELS dbus
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tray_dbus_test.cpp
  LIBS moxu_ui_tray PkgConfig::gio)
# Without a watcher: the XEmbed fallback and the no-tray failure path (the display's tray
# selection is global, so these take the display alone).
moxu_add_gtest(moxu_ui_tray_x11_tests LABELS x11
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tray_x11_test.cpp
  LIBS moxu_ui_tray moxu_platform_desktop_services PkgConfig::gtk3 PkgConfig::x11)
# The menu's labels and pictures and the click handler's rules, with an icon stand-in.
moxu_add_gtest(moxu_ui_tray_tests LABELS unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tray_menu_test.cpp
  LIBS moxu_ui_tray)
# The menu-data loader over a real encrypted database.
moxu_add_gtest(moxu_ui_tray_storage_tests LABELS storage
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tray_menu_data_test.cpp
  LIBS moxu_ui_tray)
# The settings window's changes reaching the running tray and the history window at once.
moxu_add_gtest(moxu_ui_tray_settings_x11_tests LABELS x11
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tray_follows_settings_x11_test.cpp
  LIBS moxu_app moxu_ui_tray moxu_settings_window moxu_repositories PkgConfig::gio)
# The real program's tray: a panel that starts after it, and a run without GTK.
moxu_add_gtest(moxu_ui_tray_program_x11_tests LABELS x11
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tray_program_x11_test.cpp
  LIBS moxu_repositories PkgConfig::gio)
add_dependencies(moxu_ui_tray_program_x11_tests moxu-notes-tray)
target_compile_definitions(moxu_ui_tray_program_x11_tests PRIVATE
  MOXU_TRAY_EXECUTABLE="$<TARGET_FILE:moxu-notes-tray>")
