# Every dependency comes from Debian's packages: on Linux the installed ones
# (scripts/setup installs them), for Windows the static libraries that
# scripts/windows-deps cross-builds from Debian's source packages into the
# prefix that cmake/mingw-i686.cmake makes the only place to look.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

if(WIN32)
  # Static libraries only: each program and module carries what it links,
  # and a player's machine has none of these DLLs. Their CMake packages and
  # .pc files list the system libraries they need (ws2_32, crypt32, bcrypt,
  # iphlpapi...), so those follow them into every link.
  if(NOT IS_DIRECTORY "${LAUNCHER_WINDOWS_DEPS}/lib")
    message(FATAL_ERROR "no Windows libraries in '${LAUNCHER_WINDOWS_DEPS}': run scripts/windows-deps "
                        "(or configure with -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake)")
  endif()
  # libtorrent's classes have the library's layout only where std::max_align_t
  # is the C library's, which the toolchain file's forced <stddef.h> makes it
  # in every C++ file (docs/windows.md). A build folder whose cached C++ flags
  # lack it (made before the toolchain file had it, or given flags of its
  # own) gets it here: without it the launcher's web seeds never download.
  if(NOT " ${CMAKE_CXX_FLAGS} " MATCHES " -include stddef.h ")
    message(STATUS "CMAKE_CXX_FLAGS lacks -include stddef.h (see cmake/mingw-i686.cmake): added")
    string(APPEND CMAKE_CXX_FLAGS " -include stddef.h")
  endif()
  # Boost is used for its headers alone (property trees here, Asio inside
  # libtorrent); nothing of it is compiled for Windows.
  find_package(Boost 1.74 REQUIRED)
  find_package(LibtorrentRasterbar REQUIRED CONFIG)
  find_package(CURL REQUIRED CONFIG)
  find_package(ZLIB REQUIRED)
  find_package(GTest CONFIG)
  pkg_check_modules(CRYPTOPP REQUIRED IMPORTED_TARGET libcrypto++)
  # Its .pc file brings the compression libraries of the archive formats
  # the module reads (zstd, xz, bzip2, lz4, zlib) and expat.
  pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
  pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
  pkg_check_modules(ISAL REQUIRED IMPORTED_TARGET libisal)
  # Header-only here: the prefix holds the whole header, which defines what
  # it declares.
  pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  add_library(httplib INTERFACE)
  target_link_libraries(httplib INTERFACE PkgConfig::CPP_HTTPLIB Threads::Threads)
  return()
endif()

find_package(Boost 1.74 REQUIRED COMPONENTS system thread)
find_package(LibtorrentRasterbar REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
pkg_check_modules(CRYPTOPP REQUIRED IMPORTED_TARGET libcrypto++)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(ISAL REQUIRED IMPORTED_TARGET libisal)
# Debian builds cpp-httplib as a shared library (libcpp-httplib.so): the
# header declares, the library defines.
pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
add_library(httplib INTERFACE)
target_link_libraries(httplib INTERFACE PkgConfig::CPP_HTTPLIB Threads::Threads)
