# CPack's post-build script (CPACK_POST_BUILD_SCRIPTS): writes the
# debug-symbols package of the program beside the package CPack wrote
# (packaging/debian/make-dbgsym.sh).
execute_process(
  COMMAND sh "${CPACK_QUENLOW_MAKE_DBGSYM}" "${CPACK_QUENLOW_PROGRAM}" "${CPACK_PACKAGE_NAME}"
          "${CPACK_PACKAGE_VERSION}" "${CPACK_DEBIAN_PACKAGE_MAINTAINER}"
          "${CPACK_PACKAGE_DIRECTORY}"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cannot write the debug-symbols package")
endif()
