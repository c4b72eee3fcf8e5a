# The machine's network adapters (getifaddrs and sysfs).
moxu_library(moxu_platform_network
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/linux/network_adapters_linux.cpp
  LIBS moxu_core fmt::fmt)
