# The Windows installer quenlow-agent-setup.exe: makensis (Debian's nsis)
# packs the stripped program and its bill of materials with
# packaging/windows/quenlow-agent.nsi.
# Built by the quenlow-agent-setup target of the Windows build
# (tools/package-windows.sh); without makensis the target is missing and the
# installer's test reports a skip.

if(NOT (WIN32 AND CMAKE_CROSSCOMPILING))
  return()
endif()

find_program(QUENLOW_MAKENSIS makensis)
if(NOT QUENLOW_MAKENSIS)
  message(STATUS "makensis not found: no Windows installer (install Debian's nsis)")
  return()
endif()

set(quenlow_installer_dir "${PROJECT_SOURCE_DIR}/packaging/windows")
set(quenlow_installer_out "${PROJECT_BINARY_DIR}/packages")
set(QUENLOW_INSTALLER "${quenlow_installer_out}/quenlow-agent-setup.exe")
set(quenlow_installer_program "${quenlow_installer_out}/stripped/quenlow-agent.exe")
set(quenlow_installer_sbom "${quenlow_installer_out}/stripped/quenlow-agent.spdx.json")

# Release builds sign the program, the uninstaller and the installer with
# the operator's certificate: tools/package-windows.sh --sign names
# tools/sign-windows.sh here, which takes the certificate from its
# environment.
set(QUENLOW_SIGN_COMMAND "" CACHE STRING
    "Command that Authenticode-signs a Windows file in place (empty: no signing)")
set(quenlow_sign_program "")
set(quenlow_sign_option "")
if(QUENLOW_SIGN_COMMAND)
  set(quenlow_sign_program COMMAND ${QUENLOW_SIGN_COMMAND} "${quenlow_installer_program}")
  set(quenlow_sign_option "-DQUENLOW_SIGN=${QUENLOW_SIGN_COMMAND}")
endif()

# The software bill of materials: the static libraries, the runtime and the
# header-only libraries in the program. The installer stores the times of
# its files: both are dated by the commit, so that rebuilds give the same
# bytes.
include(${PROJECT_SOURCE_DIR}/cmake/SourceDate.cmake)
add_custom_command(
  OUTPUT "${QUENLOW_INSTALLER}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${quenlow_installer_out}/stripped"
  COMMAND ${CMAKE_STRIP} -o "${quenlow_installer_program}" $<TARGET_FILE:quenlow-agent>
  ${quenlow_sign_program}
  COMMAND ${CMAKE_COMMAND} -E env "SOURCE_DATE_EPOCH=${QUENLOW_SOURCE_DATE_EPOCH}"
          /usr/bin/python3 "${PROJECT_SOURCE_DIR}/tools/sbom.py" windows
          $<TARGET_FILE:quenlow-agent> "${PROJECT_VERSION}" "${QUENLOW_CROSS_PREFIX}"
          "${CMAKE_CXX_COMPILER}" "${quenlow_installer_sbom}"
  COMMAND touch -d "@${QUENLOW_SOURCE_DATE_EPOCH}" "${quenlow_installer_program}"
          "${quenlow_installer_sbom}"
  # -WX: a warning (an insecure name, an unused label) fails the build.
  COMMAND ${QUENLOW_MAKENSIS} -V2 -WX -INPUTCHARSET UTF8
          "-DQUENLOW_AGENT_EXE=${quenlow_installer_program}"
          "-DQUENLOW_VERSION=${PROJECT_VERSION}"
          "-DQUENLOW_OUTFILE=${QUENLOW_INSTALLER}"
          "-DQUENLOW_SBOM=${quenlow_installer_sbom}"
          ${quenlow_sign_option}
          "${quenlow_installer_dir}/quenlow-agent.nsi"
  DEPENDS quenlow-agent
          "${quenlow_installer_dir}/quenlow-agent.nsi"
          "${quenlow_installer_dir}/protected-directory.nsh"
          "${quenlow_installer_dir}/service.nsh"
          "${PROJECT_SOURCE_DIR}/tools/sbom.py"
  COMMENT "Building the Windows installer quenlow-agent-setup.exe"
  VERBATIM)
add_custom_target(quenlow-agent-setup ALL DEPENDS "${QUENLOW_INSTALLER}")
