# vxapi.pc, for programs built with `$(pkg-config --cflags --libs vxapi)`. It is written when the
# library is installed, with the prefix of that install (a `cmake --install --prefix` or a
# package's /usr), so its paths are right wherever the files went.
install(CODE "
  set(VXAPI_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(CMAKE_INSTALL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(CMAKE_INSTALL_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  configure_file(\"${CMAKE_CURRENT_LIST_DIR}/vxapi.pc.in\" \"${CMAKE_BINARY_DIR}/vxapi.pc\" @ONLY)
" COMPONENT dev)
install(FILES ${CMAKE_BINARY_DIR}/vxapi.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
