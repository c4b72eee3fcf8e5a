include(MoxuEmbed)

moxu_library(moxu_eula
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/eula.cpp
  LIBS moxu_core moxu_utils)

# The licence agreement in each interface language, built into the program.
file(GLOB moxu_licence_texts CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/resources/licence/*.txt)
list(SORT moxu_licence_texts)
moxu_embed(moxu_eula NAME licence_texts FILES ${moxu_licence_texts})
