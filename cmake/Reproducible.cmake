# Two builds of one commit, from clones in different folders, give the same
# bytes (tools/reproducible.sh checks it): the objects name no folder of the
# build machine (debug information, file names in messages), and a Windows
# image carries no link time. Package file times come from
# SOURCE_DATE_EPOCH (cmake/SourceDate.cmake); -Wdate-time
# (cmake/Hardening.cmake) refuses __DATE__ and __TIME__.
#
# Sources map to ".", as Debian's dpkg-buildflags maps them; the build
# folder, which may lie anywhere, to "./build" (the later map wins where both
# match).
add_compile_options("-ffile-prefix-map=${PROJECT_SOURCE_DIR}=."
                    "-ffile-prefix-map=${PROJECT_BINARY_DIR}=./build")
if(WIN32)
  add_link_options(-Wl,--no-insert-timestamp)
endif()
