# Needs an X server ($DISPLAY) with xclip installed: scripts run it under Xvfb.
moxu_add_bench(moxu_platform_x11_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform_x11_bench.cpp
  LIBS moxu_platform_x11 PkgConfig::x11)
