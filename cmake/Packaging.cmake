# The Debian package: the agent, its systemd unit and options file, its
# manual page, and in /usr/share/doc/quenlow-agent its copyright, changelog
# and software bill of materials; the debug information goes into
# quenlow-agent-dbgsym. Built with `cpack -G DEB` from the release build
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
set(quenlow_doc_dir share/doc/quenlow-agent)
# A native package: the packaging is kept with the program, so the package
# version is the program's.
set(quenlow_package_version "${PROJECT_VERSION}")

# The changelog names the package version: it must be this one.
file(STRINGS "${quenlow_packaging_dir}/debian/changelog" quenlow_changelog_top LIMIT_COUNT 1)
if(NOT quenlow_changelog_top MATCHES "^quenlow-agent \\(${quenlow_package_version}\\) ")
  message(FATAL_ERROR "packaging/debian/changelog starts with '${quenlow_changelog_top}', "
                      "not version ${quenlow_package_version}")
endif()

# Debian installs manual pages and changelogs compressed, without a name or
# time stamp in the gzip header so that rebuilds give the same bytes. The
# manual page's header shows the version.
add_custom_command(
  OUTPUT "${quenlow_packaging_out}/quenlow-agent.8.gz"
  COMMAND ${CMAKE_COMMAND} "-DINPUT=${quenlow_packaging_dir}/quenlow-agent.8"
          "-DOUTPUT=${quenlow_packaging_out}/quenlow-agent.8" "-DVERSION=${PROJECT_VERSION}"
          -P "${PROJECT_SOURCE_DIR}/cmake/ManPageVersion.cmake"
  COMMAND gzip -9nf "${quenlow_packaging_out}/quenlow-agent.8"
  DEPENDS "${quenlow_packaging_dir}/quenlow-agent.8" "${PROJECT_SOURCE_DIR}/cmake/ManPageVersion.cmake"
  COMMENT "Compressing the manual page"
  VERBATIM)
add_custom_command(
  OUTPUT "${quenlow_packaging_out}/changelog.gz"
  COMMAND ${CMAKE_COMMAND} -E copy "${quenlow_packaging_dir}/debian/changelog"
          "${quenlow_packaging_out}/changelog"
  COMMAND gzip -9nf "${quenlow_packaging_out}/changelog"
  DEPENDS "${quenlow_packaging_dir}/debian/changelog"
  COMMENT "Compressing the changelog"
  VERBATIM)
# The software bill of materials: every library the program is linked with,
# by Debian package, version and source package, with the static libcurl's
# source package when the build links it.
include(${PROJECT_SOURCE_DIR}/cmake/SourceDate.cmake)

add_custom_command(
  OUTPUT "${quenlow_packaging_out}/quenlow-agent.spdx.json"
  COMMAND ${CMAKE_COMMAND} -E env "SOURCE_DATE_EPOCH=${QUENLOW_SOURCE_DATE_EPOCH}"
          /usr/bin/python3 "${PROJECT_SOURCE_DIR}/tools/sbom.py" deb $<TARGET_FILE:quenlow-agent>
          "${PROJECT_VERSION}" "${quenlow_packaging_out}/quenlow-agent.spdx.json"
          ${QUENLOW_STATIC_CURL}
  DEPENDS quenlow-agent "${PROJECT_SOURCE_DIR}/tools/sbom.py"
  COMMENT "Writing the software bill of materials"
  VERBATIM)
add_custom_target(quenlow-agent-package-files ALL
  DEPENDS "${quenlow_packaging_out}/quenlow-agent.8.gz"
          "${quenlow_packaging_out}/changelog.gz"
          "${quenlow_packaging_out}/quenlow-agent.spdx.json")

install(TARGETS quenlow-agent RUNTIME DESTINATION bin)
install(FILES "${quenlow_packaging_out}/quenlow-agent.8.gz" DESTINATION share/man/man8)
install(FILES "${quenlow_packaging_dir}/debian/copyright"
              "${quenlow_packaging_out}/changelog.gz"
              "${quenlow_packaging_out}/quenlow-agent.spdx.json"
        DESTINATION ${quenlow_doc_dir})
# The static libcurl, when linked, is a deliberate embedded copy: its
# override says why.
if(QUENLOW_STATIC_CURL)
  install(FILES "${quenlow_packaging_dir}/debian/lintian-overrides"
          DESTINATION share/lintian/overrides RENAME quenlow-agent)
endif()
# Debian 12 keeps packaged units below /lib (the merged /usr is not yet
# known to dpkg).
install(FILES "${quenlow_packaging_dir}/quenlow-agent.service" DESTINATION /lib/systemd/system)
# The unit's options file, a conffile: an operator's changes survive upgrades.
install(FILES "${quenlow_packaging_dir}/quenlow-agent.default" DESTINATION /etc/default
        RENAME quenlow-agent)
# The state directory is made by postinst: no package owns it, so neither
# removing nor purging takes the enrolled identity away.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quenlow-agent)
set(CPACK_PACKAGE_VENDOR Quenlow)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${QUENLOW_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Quenlow endpoint agent")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The program is stripped into the package; its debug information goes into
# quenlow-agent-dbgsym, written after packaging.
set(CPACK_STRIP_FILES ON)
set(CPACK_POST_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/DebugPackage.cmake")
set(CPACK_QUENLOW_MAKE_DBGSYM "${quenlow_packaging_dir}/debian/make-dbgsym.sh")
get_target_property(quenlow_agent_dir quenlow-agent BINARY_DIR)
set(CPACK_QUENLOW_PROGRAM "${quenlow_agent_dir}/quenlow-agent")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUENLOW_PACKAGE_MAINTAINER}")
# CPack puts the summary first and indents these lines.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Enrols the machine with a Quenlow control plane over mutual TLS, measures
it, learns its normal behaviour by time of week, reports unusual findings,
and runs strictly verified read-only jobs at most once. Runs as the systemd
service quenlow-agent once the machine is enrolled.")
# Library dependencies come from the binary itself (the maintainer scripts'
# deb-systemd-helper and deb-systemd-invoke are essential).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${quenlow_packaging_dir}/debian/conffiles"
    "${quenlow_packaging_dir}/debian/postinst"
    "${quenlow_packaging_dir}/debian/prerm"
    "${quenlow_packaging_dir}/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
