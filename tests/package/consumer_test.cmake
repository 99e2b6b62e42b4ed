# SPDX-License-Identifier: Apache-2.0
# A tool author's three ways in, each from nothing but what they would have:
#   MODE=install  installs the build into a fresh prefix, builds the C consumer against it with
#                 find_package (and on Linux with pkg-config alone), and runs it (under the
#                 emulator when cross-compiling, with only the installed DLL beside it);
#   MODE=embed    builds the C consumer in a project that embeds the source tree with
#                 FetchContent, runs it, and configures the same project with add_subdirectory.
# cmake -P with MODE, BUILD, SOURCE (tests/package), TREE (the library's source), WORK, and
# optionally TOOLCHAIN, EMULATOR and OBJDUMP. JOBS in the environment bounds the builds.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
if(EMULATOR)
  # The build's own Wine prefix and server, not a new one beside each program.
  set(ENV{WINEPREFIX} ${BUILD}/wineprefix)
endif()
set(jobs 4)
if(DEFINED ENV{JOBS})
  set(jobs $ENV{JOBS})
endif()
function(run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${WORK} RESULT_VARIABLE rc
    OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()
# The consumer printed its line and wrote its message to the log in WORK.
function(expect_consumer_ran what)
  if(NOT run_output MATCHES "consumer: version word 0x0D070000")
    message(FATAL_ERROR "${what}: unexpected output:\n${run_output}")
  endif()
  if(NOT EXISTS ${WORK}/consumer.log)
    message(FATAL_ERROR "${what}: no log written")
  endif()
  file(READ ${WORK}/consumer.log log)
  file(REMOVE ${WORK}/consumer.log)
  if(NOT log MATCHES "installed package works")
    message(FATAL_ERROR "${what}: the log lacks the message:\n${log}")
  endif()
  message(STATUS "${what}: ran")
endfunction()

set(configure ${CMAKE_COMMAND} -DCMAKE_BUILD_TYPE=Release)
if(TOOLCHAIN)
  list(APPEND configure -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
endif()

if(MODE STREQUAL "embed")
  run(${configure} -S ${SOURCE}/embed -B ${WORK}/fetch -DEMBED=fetch -DKZ_SOURCE=${TREE})
  run(${CMAKE_COMMAND} --build ${WORK}/fetch -j ${jobs})
  if(EMULATOR)
    run(${EMULATOR} ${WORK}/fetch/bin/consumer.exe)
  else()
    run(${WORK}/fetch/bin/consumer)
  endif()
  expect_consumer_ran("FetchContent")
  run(${configure} -S ${SOURCE}/embed -B ${WORK}/subdirectory -DEMBED=subdirectory
    -DKZ_SOURCE=${TREE})
  message(STATUS "add_subdirectory: configured")
  return()
endif()

run(${CMAKE_COMMAND} --install ${BUILD} --prefix ${WORK}/prefix)
# The install holds the tools, their scripts and documents, and the toolchain file, and the
# installed programs run from where they are.
set(installed lib/cmake/vevo_core_std_crt/mingw-i686.cmake lib/cmake/vevo_core_std_crt/wine-run.sh
  share/doc/vevo_core_std_crt/README.md share/doc/vevo_core_std_crt/docs/log.xsd)
if(EMULATOR)
  list(APPEND installed bin/kz_channel_ctl.exe bin/kz_demo_tool.exe)
else()
  list(APPEND installed bin/kz_channel_ctl bin/kz_demo_tool bin/heap-track.sh bin/heap_report.py
    bin/heap_log.py lib/libheap_tracker.so share/doc/vevo_core_std_crt/heap_tracker/README.md)
endif()
foreach(file IN LISTS installed)
  if(NOT EXISTS ${WORK}/prefix/${file})
    message(FATAL_ERROR "the install lacks ${file}")
  endif()
endforeach()
if(EMULATOR)
  run(${EMULATOR} ${WORK}/prefix/bin/kz_demo_tool.exe --version)
else()
  run(${WORK}/prefix/bin/kz_demo_tool --version)
  run(env -u HEAP_TRACKER_LIB ${WORK}/prefix/bin/heap-track.sh -log ${WORK}/tracked.log -- true)
  if(NOT EXISTS ${WORK}/tracked.log)
    message(FATAL_ERROR "the installed heap-track.sh wrote no log")
  endif()
endif()
message(STATUS "installed programs: ran")
run(${configure} -S ${SOURCE}/consumer -B ${WORK}/build -DCMAKE_PREFIX_PATH=${WORK}/prefix)
run(${CMAKE_COMMAND} --build ${WORK}/build)
if(EMULATOR)
  # Nothing but the installed DLL beside the program, as a tool ships it; the program imports
  # the DLL and system DLLs only.
  run(${OBJDUMP} -p ${WORK}/build/consumer.exe)
  string(REGEX MATCHALL "DLL Name: [^\n]*" imports "${run_output}")
  set(allowed "vevo_core_std_crt|kernel32|msvcrt|user32|advapi32|ntdll|ucrtbase|api-ms-win-.*")
  foreach(import IN LISTS imports)
    string(TOLOWER "${import}" import)
    if(NOT import MATCHES "^dll name: (${allowed})\\.dll$")
      message(FATAL_ERROR "consumer.exe imports a run time the tool would have to ship: ${import}")
    endif()
  endforeach()
  file(COPY ${WORK}/prefix/bin/vevo_core_std_crt.dll DESTINATION ${WORK}/build)
  run(${EMULATOR} ${WORK}/build/consumer.exe)
else()
  run(${WORK}/build/consumer)
endif()
expect_consumer_ran("find_package")

# Linux: the same C program built with the C compiler and nothing but pkg-config's flags.
if(NOT EMULATOR)
  run(sh -c "export PKG_CONFIG_PATH=${WORK}/prefix/lib/pkgconfig && \
    cc ${SOURCE}/consumer/consumer.c $(pkg-config --cflags --libs vevo_native_host) \
    -o pc_consumer && LD_LIBRARY_PATH=${WORK}/prefix/lib ./pc_consumer")
  expect_consumer_ran("pkg-config")
endif()
