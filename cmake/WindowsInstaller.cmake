# The Windows installer quenlow-agent-setup.exe: makensis (Debian's nsis)
# packs the stripped program with packaging/windows/quenlow-agent.nsi.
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

add_custom_command(
  OUTPUT "${QUENLOW_INSTALLER}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${quenlow_installer_out}/stripped"
  COMMAND ${CMAKE_STRIP} -o "${quenlow_installer_program}" $<TARGET_FILE:quenlow-agent>
  # -WX: a warning (an insecure name, an unused label) fails the build.
  COMMAND ${QUENLOW_MAKENSIS} -V2 -WX -INPUTCHARSET UTF8
          "-DQUENLOW_AGENT_EXE=${quenlow_installer_program}"
          "-DQUENLOW_VERSION=${PROJECT_VERSION}"
          "-DQUENLOW_OUTFILE=${QUENLOW_INSTALLER}"
          "${quenlow_installer_dir}/quenlow-agent.nsi"
  DEPENDS quenlow-agent
          "${quenlow_installer_dir}/quenlow-agent.nsi"
          "${quenlow_installer_dir}/protected-directory.nsh"
          "${quenlow_installer_dir}/service.nsh"
  COMMENT "Building the Windows installer quenlow-agent-setup.exe"
  VERBATIM)
add_custom_target(quenlow-agent-setup ALL DEPENDS "${QUENLOW_INSTALLER}")
