include(MoxuEmbed)

# What the GTK windows share: the theme style sheets, the flat icon buttons, list and drag
# helpers, the message dialogs and the clock the windows read.
moxu_library(moxu_ui_common
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/theme_css.cpp
    ${CMAKE_CURRENT_LIST_DIR}/widgets.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dialogs.cpp
    ${CMAKE_CURRENT_LIST_DIR}/main_loop.cpp
    ${CMAKE_CURRENT_LIST_DIR}/history_time.cpp
  LIBS moxu_core moxu_themes moxu_image PkgConfig::gtk3)

file(GLOB moxu_ui_css CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/resources/css/*.css)
file(GLOB moxu_ui_icons CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/resources/icons/*.png)
list(SORT moxu_ui_css)
list(SORT moxu_ui_icons)
moxu_embed(moxu_ui_common NAME ui_resources BASE_DIR ${PROJECT_SOURCE_DIR}/resources
           FILES ${moxu_ui_css} ${moxu_ui_icons})
