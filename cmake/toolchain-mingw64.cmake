# Cross-build for 64-bit Windows with mingw-w64 (GCC, posix thread model) on
# Debian. The libraries come from tools/cross-deps.sh, which links
# build/cross-deps of the checkout to its cached prefix; QUENLOW_CROSS_PREFIX
# names another prefix. Test programs run under Wine.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(quenlow_cross_target x86_64-w64-mingw32)
# The -posix compilers: std::thread and std::mutex need the posix thread model.
set(CMAKE_C_COMPILER ${quenlow_cross_target}-gcc-posix)
set(CMAKE_CXX_COMPILER ${quenlow_cross_target}-g++-posix)
set(CMAKE_RC_COMPILER ${quenlow_cross_target}-windres)

if(NOT QUENLOW_CROSS_PREFIX)
  get_filename_component(quenlow_checkout "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
  set(QUENLOW_CROSS_PREFIX "${quenlow_checkout}/build/cross-deps")
endif()
set(QUENLOW_CROSS_PREFIX "${QUENLOW_CROSS_PREFIX}" CACHE PATH "Prefix of the cross-built libraries")
# The real folder: the package files inside name it, not the link to it.
get_filename_component(quenlow_cross_real "${QUENLOW_CROSS_PREFIX}" REALPATH)
if(NOT EXISTS "${quenlow_cross_real}/.complete")
  message(FATAL_ERROR "no cross-built libraries in ${QUENLOW_CROSS_PREFIX}: run tools/cross-deps.sh")
endif()

# Libraries and headers only from the cross prefix and the compiler's own
# sysroot; programs (code generators, Wine) from the build machine.
set(CMAKE_FIND_ROOT_PATH "${quenlow_cross_real}" /usr/${quenlow_cross_target})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(OPENSSL_USE_STATIC_LIBS TRUE)
set(OPENSSL_ROOT_DIR "${quenlow_cross_real}")

# One self-contained .exe: the C and C++ runtimes and winpthreads are linked
# in, so nothing is looked up beside the program or on the search path.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

find_program(QUENLOW_WINE wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${QUENLOW_WINE}")
