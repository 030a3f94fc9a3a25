# Every third-party library comes from Debian packages (tools/install-deps.sh).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)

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

if(QUENLOW_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(QUENLOW_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()
