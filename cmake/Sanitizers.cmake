# LAUNCHER_SANITIZE=address (address+undefined) or thread. Applied to every
# target, modules included, so a module and the launcher agree on the runtime.
# Frame pointers are kept in every build: the crash report walks them.
#
# LAUNCHER_BUILD_FUZZERS=ON (clang only) compiles the whole project with
# libFuzzer's coverage and ASan+UBSan, so the fuzz targets (fuzz/) see the
# edges inside our libraries, not only in their own file; only the fuzz
# programs link libFuzzer itself (-fsanitize=fuzzer, fuzz/CMakeLists.txt).
add_compile_options(-fno-omit-frame-pointer)
if(LAUNCHER_BUILD_FUZZERS)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT CMAKE_C_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR
      "LAUNCHER_BUILD_FUZZERS needs clang (libFuzzer is part of clang's runtime), "
      "this is C ${CMAKE_C_COMPILER_ID} / C++ ${CMAKE_CXX_COMPILER_ID}: configure a fresh folder with "
      "-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++, as scripts/fuzz does")
  endif()
  if(NOT LAUNCHER_SANITIZE STREQUAL "" AND NOT LAUNCHER_SANITIZE STREQUAL "address")
    message(FATAL_ERROR "LAUNCHER_BUILD_FUZZERS brings ASan+UBSan; it cannot be combined with LAUNCHER_SANITIZE=${LAUNCHER_SANITIZE}")
  endif()
  # The rest of the build must see an address+undefined build (a module
  # linked with ASan cannot resolve the run time's symbols itself, for one).
  set(LAUNCHER_SANITIZE address)
  # UBSan must stop the run, or libFuzzer never sees the finding.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(LAUNCHER_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(LAUNCHER_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread)
  # GCC warns (-Wtsan) wherever libstdc++'s atomic_thread_fence is
  # instantiated, which Crypto++'s headers do; the fence is the library's.
  # Clang has no such warning, and would warn about the unknown option.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-tsan)
  endif()
  add_link_options(-fsanitize=thread)
elseif(NOT LAUNCHER_SANITIZE STREQUAL "")
  message(FATAL_ERROR "LAUNCHER_SANITIZE must be empty, address or thread")
endif()
