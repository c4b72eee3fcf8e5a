# The one HTTP client, over libcurl.
moxu_library(moxu_net
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_client.cpp
  LIBS moxu_core PkgConfig::curl)
