# CMake toolchain for the 32-bit Windows build: Debian's mingw-w64 cross
# compilers for i686-w64-mingw32 in their posix-thread variant (std::thread
# and std::mutex need it), the static libraries that scripts/windows-deps
# builds, and Wine to run what is built (tests, gtest discovery, try_run).
#
#   cmake -S . -B build-windows -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake \
#     -DLAUNCHER_WINDOWS_DEPS="$(scripts/windows-deps --print-prefix)"
#
# Read by CMake at the first configure and again for every try_compile.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(LAUNCHER_WINDOWS_HOST i686-w64-mingw32)
set(CMAKE_C_COMPILER ${LAUNCHER_WINDOWS_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${LAUNCHER_WINDOWS_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${LAUNCHER_WINDOWS_HOST}-windres)
set(CMAKE_AR ${LAUNCHER_WINDOWS_HOST}-ar CACHE FILEPATH "archiver")
set(CMAKE_RANLIB ${LAUNCHER_WINDOWS_HOST}-ranlib CACHE FILEPATH "ranlib")

# The prefix with the cross-built libraries. The default follows the link
# that scripts/windows-deps points at the prefix it built or checked last.
if(NOT LAUNCHER_WINDOWS_DEPS)
  if(DEFINED ENV{LAUNCHER_WINDOWS_DEPS})
    set(LAUNCHER_WINDOWS_DEPS "$ENV{LAUNCHER_WINDOWS_DEPS}")
  else()
    set(LAUNCHER_WINDOWS_DEPS /var/cache/launcher-windows/current)
  endif()
endif()
set(LAUNCHER_WINDOWS_DEPS "${LAUNCHER_WINDOWS_DEPS}" CACHE PATH "prefix of the Windows build's libraries")
# try_compile projects see the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES LAUNCHER_WINDOWS_DEPS)

# Libraries, headers and CMake packages come from the prefix only (the
# compiler still finds its own Windows libraries); programs run here come
# from this machine.
set(CMAKE_FIND_ROOT_PATH "${LAUNCHER_WINDOWS_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(BOOST_ROOT "${LAUNCHER_WINDOWS_DEPS}")
set(Boost_NO_SYSTEM_PATHS ON)

# pkg-config reads the prefix's .pc files and no others (they list every
# static dependency in Libs).
set(ENV{PKG_CONFIG_LIBDIR} "${LAUNCHER_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# The oldest Windows the build may call into: Windows 7.
#
# <stddef.h> comes first in every C++ file: the mingw-w64 C headers and GCC's
# each define max_align_t, aligned to 8 and to 16 bytes on 32-bit x86, and a
# file gets the one its includes reach first (<cstdint> first gives GCC's,
# <cstddef> or <windows.h> first the C library's). libtorrent sizes its
# handler storage by it, so without one definition its own files disagree
# on the layout of its connection classes. Forced first, the C library's
# wins everywhere: 8, what the Windows heap aligns to on 32-bit x86.
# scripts/windows-deps passes the same to the C++ libraries whose builds set
# their own flags. Not for C: the C flags also preprocess assembly sources.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0601 -DWINVER=0x0601")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0601 -DWINVER=0x0601 -include stddef.h")
# Programs and modules carry their C and C++ run time and the thread
# library inside them: a player's machine has no mingw DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Built programs run under Wine, quietly, in a Wine prefix of the build's
# own (made by scripts/wine-run on first use).
get_filename_component(_launcher_repo "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
if(NOT LAUNCHER_WINEPREFIX)
  set(LAUNCHER_WINEPREFIX "${CMAKE_BINARY_DIR}/wine-prefix" CACHE PATH "Wine prefix for running built programs")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR "${_launcher_repo}/scripts/wine-run;--prefix;${LAUNCHER_WINEPREFIX}")
