# Every third-party library comes from Debian packages (tools/install-deps.sh);
# the Windows build uses the same versions cross-built by tools/cross-deps.sh.
if(WIN32)
  # Windows 10 interfaces, without the min/max macros and the rarely used
  # parts of windows.h.
  add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NTDDI_VERSION=0x0A000000 NOMINMAX
                          WIN32_LEAN_AND_MEAN UNICODE _UNICODE)
  # pkg-config reads only the cross-built libraries' files.
  get_filename_component(quenlow_cross_real "${QUENLOW_CROSS_PREFIX}" REALPATH)
  set(ENV{PKG_CONFIG_LIBDIR} "${quenlow_cross_real}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
endif()
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
# Linux: the static libcurl of tools/native-deps.sh (HTTP and HTTPS over the
# system's shared OpenSSL, proxies, nothing else) when its prefix is there;
# the presets name build/native-deps. Without it, Debian's shared libcurl,
# which maps some thirty more libraries into the agent.
set(QUENLOW_CURL_PREFIX "" CACHE PATH
  "Prefix of the static libcurl built by tools/native-deps.sh (Linux; else the system's libcurl)")
get_filename_component(quenlow_curl_real "${QUENLOW_CURL_PREFIX}" REALPATH)
# The prefix of the static libcurl linked in, or empty (the bill of materials
# names its source package).
set(QUENLOW_STATIC_CURL "")
if(NOT WIN32 AND QUENLOW_CURL_PREFIX AND EXISTS "${quenlow_curl_real}/.complete")
  set(QUENLOW_STATIC_CURL "${quenlow_curl_real}")
  add_library(CURL::libcurl STATIC IMPORTED)
  set_target_properties(CURL::libcurl PROPERTIES
    IMPORTED_LOCATION "${quenlow_curl_real}/lib/libcurl.a"
    INTERFACE_INCLUDE_DIRECTORIES "${quenlow_curl_real}/include"
    INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB)
  target_link_libraries(CURL::libcurl INTERFACE OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
  message(STATUS "libcurl: static, from ${quenlow_curl_real}")
else()
  if(NOT WIN32 AND QUENLOW_CURL_PREFIX)
    message(STATUS "libcurl: the system's (no ${QUENLOW_CURL_PREFIX}: run tools/native-deps.sh)")
  endif()
  find_package(CURL REQUIRED)
endif()
find_package(nlohmann_json 3.11 REQUIRED)
if(NOT WIN32)
  # International domain names; Windows uses the system's own mapping.
  find_package(ICU REQUIRED COMPONENTS uc i18n)
endif()
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
if(WIN32)
  # The static library's users must not expect a DLL's imports.
  target_compile_definitions(PkgConfig::SODIUM INTERFACE SODIUM_STATIC)
  # What the static OpenSSL and curl need from the system.
  target_link_libraries(CURL::libcurl INTERFACE ws2_32 mswsock crypt32 bcrypt advapi32 user32)
  target_link_libraries(OpenSSL::Crypto INTERFACE ws2_32 crypt32 bcrypt advapi32 user32)
endif()

# Standalone Asio is header-only.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(quenlow_asio INTERFACE)
target_include_directories(quenlow_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
# Asio decides between aligned_alloc/free and operator new/delete from a
# libstdc++ macro that is only set once a standard header was included, so two
# files that include Asio after different headers disagree, and memory one
# allocates is freed the other way. One fixed choice for every file.
target_compile_definitions(quenlow_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED
                           ASIO_DISABLE_STD_ALIGNED_ALLOC)
target_link_libraries(quenlow_asio INTERFACE Threads::Threads)
if(WIN32)
  target_link_libraries(quenlow_asio INTERFACE ws2_32 mswsock)
  # The same trap for threads: with mingw's POSIX thread model, Asio picks
  # pthreads in a file that included a standard threading header first and
  # Windows threads in one that did not. The io_context's timer thread was
  # then started as one kind and joined as the other, which did not wait, and
  # the thread went on using the freed io_context. One fixed choice.
  target_compile_definitions(quenlow_asio INTERFACE ASIO_HAS_PTHREADS)
endif()

if(QUENLOW_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(QUENLOW_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()
