include(MoxuEmbed)

moxu_library(moxu_localization
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/localization_manager.cpp
  LIBS moxu_core nlohmann_json::nlohmann_json fmt::fmt)

# The dictionaries are part of the program; whichever of the seven exist are built in.
file(GLOB moxu_localization_dictionaries CONFIGURE_DEPENDS
     ${PROJECT_SOURCE_DIR}/resources/localization/*.json)
list(SORT moxu_localization_dictionaries)
moxu_embed(moxu_localization NAME localization_dictionaries FILES ${moxu_localization_dictionaries})
