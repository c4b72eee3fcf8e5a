if(MOXU_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # GCC 12's flow analysis sees through the sanitizer's instrumentation poorly and reports
  # std::variant, std::function and std::regex internals as "maybe uninitialized"; the normal
  # build keeps the warning.
  add_compile_options(-Wno-maybe-uninitialized)
endif()

if(MOXU_SANITIZE_THREAD)
  add_compile_options(-fsanitize=thread)
  add_link_options(-fsanitize=thread)
  # The standard library's fences (used by Asio and spdlog) are not modelled by the sanitizer;
  # it says so for every file that includes them.
  add_compile_options(-Wno-tsan)
endif()
