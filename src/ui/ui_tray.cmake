# The tray: icon, menu and the reaction to its clicks, on the GTK main thread's main context.
include(MoxuEmbed)
moxu_library(moxu_ui_tray
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tray.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tray_menu.cpp
  LIBS moxu_core moxu_image moxu_repositories moxu_clipboard_services moxu_localization moxu_platform_tray moxu_platform_desktop_services
       moxu_asio PkgConfig::gio fmt::fmt)
file(GLOB moxu_tray_artwork CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/resources/icons/*.png)
list(SORT moxu_tray_artwork)
moxu_embed(moxu_ui_tray NAME tray_artwork FILES ${moxu_tray_artwork})
