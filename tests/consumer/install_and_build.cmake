# Installs the build tree into WORK_DIR/prefix, then configures, builds and runs the consumer
# project against it. Run with cmake -P; fails on the first step that fails.
function(step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${what} failed (${result}):\n${out}\n${err}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
step("install" ${CMAKE_COMMAND} --install ${OSTREL_BUILD_DIR} --prefix ${prefix})
# With the command come its manual page and completion scripts.
if(EXISTS ${prefix}/bin/ostrel)
  foreach(doc share/man/man1/ostrel.1 share/bash-completion/completions/ostrel share/zsh/vendor-completions/_ostrel)
    if(NOT EXISTS ${prefix}/${doc})
      message(FATAL_ERROR "install left out ${doc}")
    endif()
  endforeach()
endif()
# Only what a host includes: the library's internals and test hooks stay out of the install.
foreach(internal file_test_hooks.h postgres_test_hooks.h file_io.h pending_writes.h quarnet_wire.h stream_layout.h)
  if(EXISTS ${prefix}/include/ostrel/${internal})
    message(FATAL_ERROR "install put the internal header ${internal} in place")
  endif()
endforeach()
step("configure" ${CMAKE_COMMAND} -S ${CONSUMER_SOURCE_DIR} -B ${WORK_DIR}/build
  -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CONSUMER_CXX}
  "-DCMAKE_CXX_FLAGS=${CONSUMER_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${CONSUMER_FLAGS}")
step("build" ${CMAKE_COMMAND} --build ${WORK_DIR}/build -j 2)
# A shared library is found through the installed lib directory; pkg-config adds no run path.
set(run ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${prefix}/lib)
step("run (find_package)" ${run} ${WORK_DIR}/build/consumer_cmake ${WORK_DIR}/cmake.db)
step("run (pkg-config)" ${run} ${WORK_DIR}/build/consumer_pkgconfig ${WORK_DIR}/pkgconfig.db)
file(REMOVE_RECURSE ${WORK_DIR})
