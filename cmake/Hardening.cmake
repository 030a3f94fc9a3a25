# The agent parses network input with the highest privileges on every
# machine of a fleet, so its builds carry the flags a distribution gives a
# network-facing daemon: Debian's `dpkg-buildflags` with hardening=+all, plus
# the stack-clash and control-flow protection that newer dpkg releases add.
# tests/packaging/hardening_test.sh checks the shipped binaries for each of
# them. Sanitizer builds (whose run-time library replaces the checked string
# functions) and QUENLOW_HARDENING=OFF go without.
#
# Sets QUENLOW_FORTIFY_OPTIONS for optimised code only (src/ adds it): glibc
# refuses _FORTIFY_SOURCE without optimisation, and the tests compile at -O0.

option(QUENLOW_HARDENING "Build with the hardening flags of a network-facing daemon" ON)
set(QUENLOW_FORTIFY_OPTIONS "")
if(NOT QUENLOW_HARDENING OR CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  return()
endif()

# Overflows of a local buffer end the process instead of returning into
# the attacker's bytes; format strings that are not literals fail to build;
# __DATE__ and __TIME__ would make two builds of one commit differ.
add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security -Wdate-time)
# Fixed-size checks of the copying and formatting functions where the
# compiler knows (=3: or can compute) the size of the destination.
# mingw-w64 10 knows levels up to 2.
if(WIN32)
  set(quenlow_fortify_level 2)
else()
  set(quenlow_fortify_level 3)
endif()
set(quenlow_optimised "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
set(QUENLOW_FORTIFY_OPTIONS "$<${quenlow_optimised}:-U_FORTIFY_SOURCE>"
    "$<${quenlow_optimised}:-D_FORTIFY_SOURCE=${quenlow_fortify_level}>")

if(WIN32)
  # PE: ASLR with a 64-bit address space for the image (high entropy), DEP,
  # and no executable stack or heap; mingw-w64's ld sets these by default
  # since binutils 2.36, stated here so that a toolchain change cannot drop
  # them silently. The checked functions come from mingw-w64's libssp.
  # GCC probes every frame larger than a page on Windows (___chkstk_ms), which
  # is what -fstack-clash-protection adds elsewhere; GCC 12 has no Control
  # Flow Guard, and binutils 2.40 cannot mark an image CET-compatible.
  add_link_options(-Wl,--dynamicbase -Wl,--high-entropy-va -Wl,--nxcompat
                   -fstack-protector-strong)
  return()
endif()

# A large stack allocation cannot jump over the guard page into the heap.
add_compile_options(-fstack-clash-protection)
# Indirect branches only to marked entry points (IBT) and returns checked
# against a shadow stack where the processor offers them; on arm64 branch
# target identification and return address signing.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|i.86)$")
  add_compile_options(-fcf-protection=full)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  add_compile_options(-mbranch-protection=standard)
endif()
# A randomised load address for the program too, whatever the compiler's
# default; relocations read-only after start-up, with every symbol bound at
# load time so that the global offset table can be read-only too.
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)
add_link_options(-Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack)
