# Part of the commands' install: gives each installed command the RUNPATH it has installed, in
# place of the build directory it was linked with (see the top CMakeLists.txt): the library's
# directory relative to the command's own ($ORIGIN/...), or none where the library is in the
# system's directories.
foreach(program IN LISTS VXAPI_INSTALLED_PROGRAMS)
  set(file "${VXAPI_INSTALLED_BINDIR}/${program}")
  if(NOT IS_ABSOLUTE "${file}")
    set(file "${CMAKE_INSTALL_PREFIX}/${file}")
  endif()
  set(file "$ENV{DESTDIR}${file}")
  file(READ_ELF "${file}" RUNPATH linked)
  # READ_ELF gives the entries as a list; the file holds them joined with ':'.
  string(REPLACE ";" ":" linked "${linked}")
  if(VXAPI_INSTALLED_RUNPATH STREQUAL "")
    if(NOT linked STREQUAL "")
      file(RPATH_REMOVE FILE "${file}")
    endif()
  elseif(NOT linked STREQUAL VXAPI_INSTALLED_RUNPATH)
    file(RPATH_CHANGE FILE "${file}" OLD_RPATH "${linked}" NEW_RPATH "${VXAPI_INSTALLED_RUNPATH}")
  endif()
endforeach()
