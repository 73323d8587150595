# Warnings for our own targets only; third-party headers come in as SYSTEM.
# -Wnull-dereference is left out: with GCC 12 it fires inside Boost's and
# libstdc++'s inlined containers, never on our code.
function(launcher_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
    -Wcast-align -Woverloaded-virtual -Wformat=2
    -Wimplicit-fallthrough)
endfunction()

# A static library of one subsystem: its sources listed by its folder, the
# project's root as its include folder (headers are named by their folder:
# "engine/patch_cycle.h"), its dependencies public unless PRIVATE_DEPS.
function(launcher_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  launcher_warnings(${name})
endfunction()
