# The automation script language: lexer, parser, evaluator, runner and its built-ins.
moxu_library(moxu_script_engine
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/lexer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/parser.cpp
    ${CMAKE_CURRENT_LIST_DIR}/evaluator.cpp
    ${CMAKE_CURRENT_LIST_DIR}/runner.cpp
    ${CMAKE_CURRENT_LIST_DIR}/image_builtins.cpp
  LIBS moxu_core moxu_automation_service moxu_automation_images PkgConfig::gio fmt::fmt)
