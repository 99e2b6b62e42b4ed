# SPDX-License-Identifier: Apache-2.0
# Installs the build into a fresh prefix, builds the consumer project against it with
# find_package, and runs it (under the emulator when cross-compiling): cmake -P with BUILD,
# SOURCE, WORK and optionally TOOLCHAIN and EMULATOR.
file(REMOVE_RECURSE ${WORK})
function(run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${WORK} RESULT_VARIABLE rc
    OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()
file(MAKE_DIRECTORY ${WORK})
run(${CMAKE_COMMAND} --install ${BUILD} --prefix ${WORK}/prefix)
set(configure ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/build -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_PREFIX_PATH=${WORK}/prefix)
if(TOOLCHAIN)
  list(APPEND configure -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
endif()
run(${configure})
run(${CMAKE_COMMAND} --build ${WORK}/build)
if(EMULATOR)
  # The DLL beside the program, as a tool ships it.
  file(COPY ${WORK}/prefix/bin/vevo_core_std_crt.dll DESTINATION ${WORK}/build)
  run(${EMULATOR} ${WORK}/build/consumer.exe)
else()
  run(${WORK}/build/consumer)
endif()
message("${run_output}")
if(NOT run_output MATCHES "consumer: version word 0x0D070000")
  message(FATAL_ERROR "unexpected output")
endif()
if(NOT EXISTS ${WORK}/consumer.log)
  message(FATAL_ERROR "no log written")
endif()
file(READ ${WORK}/consumer.log log)
if(NOT log MATCHES "installed package works")
  message(FATAL_ERROR "log lacks the message:\n${log}")
endif()

# Linux: the same program built with nothing but pkg-config's flags.
if(NOT EMULATOR)
  run(sh -c "export PKG_CONFIG_PATH=${WORK}/prefix/lib/pkgconfig && c++ -x c ${SOURCE}/consumer.c -x none \
    $(pkg-config --cflags --libs vevo_native_host) -o pc_consumer && \
    LD_LIBRARY_PATH=${WORK}/prefix/lib ./pc_consumer")
  if(NOT run_output MATCHES "consumer: version word 0x0D070000")
    message(FATAL_ERROR "the pkg-config build did not run: ${run_output}")
  endif()
endif()
