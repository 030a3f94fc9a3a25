# The Debian package: the agent, its systemd unit, its man page and the
# state directory. Built with `cpack -G DEB` from the release build
# (tools/package.sh does both steps).

if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  return()
endif()

# Packaging installs only what tools/package.sh has just built; it must not
# rebuild every test and benchmark first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(QUENLOW_PACKAGE_MAINTAINER "Quenlow agent developers <agent-dev@quenlow.invalid>"
    CACHE STRING "Maintainer field of the Debian package")

set(quenlow_packaging_dir "${PROJECT_SOURCE_DIR}/packaging")
set(quenlow_packaging_out "${PROJECT_BINARY_DIR}/packaging")

# Debian installs manual pages compressed, without a name or time stamp in
# the gzip header so that rebuilds give the same bytes.
add_custom_command(
  OUTPUT "${quenlow_packaging_out}/quenlow-agent.8.gz"
  COMMAND ${CMAKE_COMMAND} -E copy "${quenlow_packaging_dir}/quenlow-agent.8"
          "${quenlow_packaging_out}/quenlow-agent.8"
  COMMAND gzip -9nf "${quenlow_packaging_out}/quenlow-agent.8"
  DEPENDS "${quenlow_packaging_dir}/quenlow-agent.8"
  COMMENT "Compressing the manual page"
  VERBATIM)
add_custom_target(quenlow-agent-man ALL DEPENDS "${quenlow_packaging_out}/quenlow-agent.8.gz")

# An empty folder stands for the state directory, so that the package owns
# it with its mode.
file(MAKE_DIRECTORY "${quenlow_packaging_out}/state/quenlow-agent")

install(TARGETS quenlow-agent RUNTIME DESTINATION bin)
install(FILES "${quenlow_packaging_out}/quenlow-agent.8.gz" DESTINATION share/man/man8)
# Debian 12 keeps packaged units below /lib (the merged /usr is not yet
# known to dpkg).
install(FILES "${quenlow_packaging_dir}/quenlow-agent.service" DESTINATION /lib/systemd/system)
# The unit's options file, a conffile: an operator's changes survive upgrades.
install(FILES "${quenlow_packaging_dir}/quenlow-agent.default" DESTINATION /etc/default
        RENAME quenlow-agent)
install(DIRECTORY "${quenlow_packaging_out}/state/quenlow-agent"
        DESTINATION /var/lib
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quenlow-agent)
set(CPACK_PACKAGE_VENDOR Quenlow)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${QUENLOW_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Quenlow endpoint agent")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUENLOW_PACKAGE_MAINTAINER}")
# CPack puts the summary first and indents these lines.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Enrols the machine with a Quenlow control plane over mutual TLS, measures
it, learns its normal behaviour by time of week, reports unusual findings,
and runs strictly verified read-only jobs at most once. Runs as the systemd
service quenlow-agent once the machine is enrolled.")
# Library dependencies come from the binary itself.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${quenlow_packaging_dir}/debian/conffiles"
    "${quenlow_packaging_dir}/debian/postinst"
    "${quenlow_packaging_dir}/debian/prerm"
    "${quenlow_packaging_dir}/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
