# LAUNCHER_SANITIZE=address (address+undefined) or thread. Applied to every
# target, modules included, so a module and the launcher agree on the runtime.
# Frame pointers are kept in every build: the crash report walks them.
add_compile_options(-fno-omit-frame-pointer)
if(LAUNCHER_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(LAUNCHER_SANITIZE STREQUAL "thread")
  # GCC warns (-Wtsan) wherever libstdc++'s atomic_thread_fence is
  # instantiated, which Crypto++'s headers do; the fence is the library's.
  add_compile_options(-fsanitize=thread -Wno-tsan)
  add_link_options(-fsanitize=thread)
elseif(NOT LAUNCHER_SANITIZE STREQUAL "")
  message(FATAL_ERROR "LAUNCHER_SANITIZE must be empty, address or thread")
endif()
