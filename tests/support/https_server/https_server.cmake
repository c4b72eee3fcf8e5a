# The tests' HTTPS server with its certificate authority made at test time.
pkg_check_modules(moxu_test_ssl REQUIRED IMPORTED_TARGET libssl libcrypto)
add_library(moxu_https_server STATIC ${CMAKE_CURRENT_LIST_DIR}/https_server.cpp)
target_include_directories(moxu_https_server PUBLIC ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(moxu_https_server PUBLIC moxu_test_support PkgConfig::moxu_test_ssl)
moxu_warnings(moxu_https_server)
