# Helpers that give every target of ours the same warnings and include root.

function(quenlow_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# quenlow_library(<name> SOURCES ... DEPS ...)
# One static library per area of the source tree; headers are included as
# "area/header.h" from src/.
function(quenlow_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  quenlow_warnings(${name})
  if(QUENLOW_BUILD_FUZZERS)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endfunction()
