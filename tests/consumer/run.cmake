# Installs the build into a scratch prefix, builds the consumer against it with find_package and
# with pkg-config, and runs both builds.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/board)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed: ${ARGN}\n${out}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/prefix)
foreach(installed bin/ulratio bin/vxboard include/vxapi.h)
  if(NOT EXISTS ${WORK_DIR}/prefix/${installed})
    message(FATAL_ERROR "not installed: ${installed}")
  endif()
endforeach()
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/consumer -B ${WORK_DIR}/build
    -DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix -DSANITIZE=${SANITIZE})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
run(${WORK_DIR}/build/consumer ${WORK_DIR}/board)
if(NOT output MATCHES "ratio 1, Unnamed BBS")
  message(FATAL_ERROR "unexpected output: ${output}")
endif()

# The same program through pkg-config, as `c++ door.cpp $(pkg-config --cflags --libs vxapi)`.
file(GLOB_RECURSE pc_files ${WORK_DIR}/prefix/*/vxapi.pc)
if(NOT pc_files)
  message(FATAL_ERROR "vxapi.pc is not installed under ${WORK_DIR}/prefix: "
    "the pkg-config build cannot be tried")
endif()
list(GET pc_files 0 pc_file)
get_filename_component(pc_dir ${pc_file} DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
# --define-prefix: the package lies in a prefix other than the one it was built for.
run(pkg-config --define-prefix --cflags --libs vxapi)
separate_arguments(pc_flags UNIX_COMMAND "${output}")
set(sanitize_flags)
if(SANITIZE)
  set(sanitize_flags -fsanitize=address,undefined)
endif()
run(${CXX} -std=c++20 ${sanitize_flags} ${SOURCE_DIR}/tests/consumer/main.cpp
    -o ${WORK_DIR}/consumer-pkg-config ${pc_flags})
file(MAKE_DIRECTORY ${WORK_DIR}/board-pkg-config)
run(${WORK_DIR}/consumer-pkg-config ${WORK_DIR}/board-pkg-config)
if(NOT output MATCHES "ratio 1, Unnamed BBS")
  message(FATAL_ERROR "unexpected output of the pkg-config build: ${output}")
endif()
