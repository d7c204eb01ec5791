# Debian packages, made by CPack from the install components:
#   libvxapi1     runtime  the shared library
#   libvxapi-dev  dev      headers, the static library, the CMake package, vxapi.pc, vxapi(3)
#   vxapi-tools   tools    ulratio and vxboard with their man pages
#   python3-vxapi python   the Python module vxapi, for Debian's python3 (when it is built)
# scripts/package.sh configures a build for /usr with Debian's build flags and runs CPack.

set(VXAPI_PACKAGE_MAINTAINER "vxapi developers <vxapi@example.org>" CACHE STRING
    "Maintainer field of the Debian packages and their changelog")
set(VXAPI_DEB_RELEASE 1)
set(VXAPI_DEB_VERSION ${PROJECT_VERSION}-${VXAPI_DEB_RELEASE})

find_program(VXAPI_GZIP gzip REQUIRED)
# Compresses INPUT to OUTPUT as Debian wants it: best compression, no name or time stamp inside.
function(vxapi_gzip input output)
  add_custom_command(OUTPUT ${output}
    COMMAND sh -c "\"${VXAPI_GZIP}\" -9nc < \"${input}\" > \"${output}\""
    DEPENDS ${input} VERBATIM)
endfunction()

# Every package carries the copyright file and the changelog in /usr/share/doc/PACKAGE.
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in
  ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
vxapi_gzip(${CMAKE_BINARY_DIR}/packaging/changelog ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz)
add_custom_target(vxapi_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz)

set(vxapi_package_runtime libvxapi${PROJECT_VERSION_MAJOR})
set(vxapi_package_dev libvxapi-dev)
set(vxapi_package_tools vxapi-tools)
foreach(component runtime dev tools)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright
    ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${vxapi_package_${component}}
    COMPONENT ${component})
endforeach()
# The guides keep the repository's layout beside the README and the examples (docs/, examples/),
# so that their links work where they are installed too.
install(FILES README.md
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${vxapi_package_dev} COMPONENT dev)
install(FILES docs/doors.md docs/formats.md docs/reliability.md docs/performance.md
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${vxapi_package_dev}/docs COMPONENT dev)
install(DIRECTORY examples/
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${vxapi_package_dev}/examples COMPONENT dev
  PATTERN python EXCLUDE)
install(FILES README.md
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${vxapi_package_tools} COMPONENT tools)
install(FILES docs/deployment.md docs/serve.md docs/serve.png
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${vxapi_package_tools}/docs COMPONENT tools)
# vxboard serve as a systemd service, one instance per board, each with its /etc/vxboard/NAME.conf
# (the example beside the documentation).
configure_file(${PROJECT_SOURCE_DIR}/packaging/vxboard-serve@.service.in
  ${CMAKE_BINARY_DIR}/packaging/vxboard-serve@.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/vxboard-serve@.service
  DESTINATION ${CMAKE_INSTALL_PREFIX}/lib/systemd/system COMPONENT tools)
install(FILES packaging/vxboard-serve.conf
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${vxapi_package_tools}/examples COMPONENT tools)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vxapi)
set(CPACK_PACKAGE_VENDOR "vxapi developers")
set(CPACK_STRIP_FILES ON)
# No -dbgsym packages: CPack makes them (CPACK_DEBIAN_<COMPONENT>_DEBUGINFO_PACKAGE) only without
# CPACK_STRIP_FILES, and the CMake 3.25 of this platform writes them with md5sums naming its
# staging directory and without copyright or changelog, which lintian counts as errors. The install
# strips the static library too (CMakeLists.txt).
set(CPACK_COMPONENTS_ALL runtime dev tools)
if(VXAPI_PYTHON_BUILT)
  set(vxapi_package_python python3-vxapi)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright
    ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${vxapi_package_python} COMPONENT python)
  install(FILES docs/python.md
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${vxapi_package_python}/docs COMPONENT python)
  install(DIRECTORY examples/python/
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${vxapi_package_python}/examples/python
    COMPONENT python)
  list(APPEND CPACK_COMPONENTS_ALL python)
endif()
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${VXAPI_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VXAPI_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SOURCE vxapi)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The commands need the library of this very build, which no installed package provides yet.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR})
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${vxapi_package_runtime})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# The shlibs file lets other packages' dpkg-shlibdeps depend on this library; the ldconfig
# trigger updates the loader's cache when it is installed or removed.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/triggers)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
"data-file library of a multi-node DOS BBS
The library gives programs on Linux typed, shared and locked access to the
fixed-size records of a DOS bulletin-board system's data files (configuration,
users and their name indexes, message headers and texts, the who's-on file and
its chat rings), byte for byte as the board's DOS programs write them, while
several nodes use the same files at once.
.
This package contains the shared library.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${vxapi_package_dev})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
set(CPACK_COMPONENT_DEV_DESCRIPTION
"data-file library of a multi-node DOS BBS - development files
The library gives programs on Linux typed, shared and locked access to the
fixed-size records of a DOS bulletin-board system's data files, while several
nodes use the same files at once.
.
This package contains the headers, the static library, the CMake package
(find_package(vxapi)), the pkg-config file, the vxapi(3) manual page and the
guides for writing doors on the library.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${vxapi_package_tools})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
"sysop's commands for a multi-node DOS BBS
ulratio sets the board-wide upload time compensation ratio from a node, as a
door. vxboard sets up nodes, shows the board's configuration, users, message
headers and who is on, and checks that the board's files and the file system
they live on are fit for several nodes at once.")

if(VXAPI_PYTHON_BUILT)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME ${vxapi_package_python})
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  set(CPACK_COMPONENT_PYTHON_DEPENDS runtime)
  # The module is built for one version of the interpreter (its file name says which).
  math(EXPR vxapi_python_next "${VXAPI_PYTHON_MINOR} + 1")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
    "python3 (>= ${VXAPI_PYTHON_VERSION}~), python3 (<< 3.${vxapi_python_next})")
  set(CPACK_COMPONENT_PYTHON_DESCRIPTION
"Python module for the data files of a multi-node DOS BBS
The module vxapi gives programs written in Python the library's typed, shared
and locked access to the records of a DOS bulletin-board system's data files:
records as objects with their fields under their own names, held
read-change-write updates that lose no other node's change, user lookup and
creation, the message counters, the chat rings and the message headers.
.
This package contains the module for the distribution's python3, its guide and
example scripts.")
endif()

include(CPack)
