# Installs the build into a scratch prefix, builds the consumer against it with CMake (shared and
# static library) and with pkg-config, as the README shows, and runs each on a board of its own.
file(REMOVE_RECURSE ${WORK_DIR})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed: ${ARGN}\n${out}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

# The boards lie in a short scratch directory of their own: the board's paths hold at most 80
# characters, and a build directory can lie deep enough to leave none for the files' names.
string(RANDOM LENGTH 8 ALPHABET abcdefghijklmnopqrstuvwxyz0123456789 board_tag)
set(boards /tmp/vxapi-consumer-${board_tag})
file(REMOVE_RECURSE ${boards})

# Runs a built consumer on an empty board directory and checks what it read back.
function(check_consumer program)
  get_filename_component(name ${program} NAME)
  file(MAKE_DIRECTORY ${boards}/${name})
  run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${prefix}/${LIBDIR} ${program} ${boards}/${name})
  if(NOT output MATCHES "ratio 1, Unnamed BBS")
    message(FATAL_ERROR "unexpected output of ${name}: ${output}")
  endif()
endfunction()

set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(installed bin/ulratio bin/vxboard include/vxapi.h include/vxapi/version.h
                  ${LIBDIR}/libvxapi.so.1 ${LIBDIR}/libvxapi.a ${LIBDIR}/pkgconfig/vxapi.pc)
  if(NOT EXISTS ${prefix}/${installed})
    message(FATAL_ERROR "not installed: ${installed}")
  endif()
endforeach()
# The installed commands find the installed library by themselves.
run(${prefix}/bin/vxboard --help)

run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/consumer -B ${WORK_DIR}/build
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX} -DSANITIZE=${SANITIZE})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
check_consumer(${WORK_DIR}/build/consumer)
check_consumer(${WORK_DIR}/build/consumer_static)

# g++ door.cpp $(pkg-config --cflags --libs vxapi), against the scratch prefix only.
if(NOT PKG_CONFIG)
  message(FATAL_ERROR "pkg-config is not installed (Debian: pkgconf)")
endif()
set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
run(${PKG_CONFIG} --cflags --libs vxapi)
separate_arguments(flags UNIX_COMMAND "${output}")
set(sanitizers)
if(SANITIZE)
  set(sanitizers -fsanitize=address,undefined)
endif()
run(${CXX} ${sanitizers} ${SOURCE_DIR}/tests/consumer/main.cpp ${flags}
    -o ${WORK_DIR}/consumer_pkgconfig)
check_consumer(${WORK_DIR}/consumer_pkgconfig)
file(REMOVE_RECURSE ${boards})
