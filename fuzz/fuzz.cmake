# The main build's side of the fuzz runner: builds fuzz/ as a project of its
# own with clang (it needs libFuzzer) and adds one CTest test per fuzz target,
# fuzz_<name>, labelled "fuzz": scripts/fuzz.sh runs the target for
# SPEECH_FUZZ_SECONDS seconds from its seeds and fails on a crash, a leak or
# a unit slower than 10 seconds.
option(SPEECH_BUILD_FUZZ "Build the fuzz targets (needs clang++ with libFuzzer)" ON)
set(SPEECH_FUZZ_SECONDS 20 CACHE STRING "Seconds each fuzz target runs under CTest")
if(SPEECH_BUILD_FUZZ AND SPEECH_BUILD_TESTS)
  find_program(SPEECH_FUZZ_CXX NAMES clang++ clang++-14)
  find_program(SPEECH_FUZZ_CC NAMES clang clang-14)
  if(SPEECH_FUZZ_CXX AND SPEECH_FUZZ_CC)
    include(ExternalProject)
    set(_fuzz_dir ${CMAKE_BINARY_DIR}/fuzz)
    set(_fuzz_args -DCMAKE_CXX_COMPILER=${SPEECH_FUZZ_CXX} -DCMAKE_C_COMPILER=${SPEECH_FUZZ_CC}
                   -DCMAKE_BUILD_TYPE=RelWithDebInfo)
    if(CCACHE_PROGRAM)
      list(APPEND _fuzz_args -DCMAKE_CXX_COMPILER_LAUNCHER=${CCACHE_PROGRAM}
                             -DCMAKE_C_COMPILER_LAUNCHER=${CCACHE_PROGRAM})
    endif()
    ExternalProject_Add(speech_fuzz
      SOURCE_DIR ${CMAKE_SOURCE_DIR}/fuzz
      BINARY_DIR ${_fuzz_dir}
      CMAKE_GENERATOR Ninja
      CMAKE_ARGS ${_fuzz_args}
      BUILD_ALWAYS ON
      INSTALL_COMMAND "")
    # The target names, as the runner's targets.cmake lists them.
    function(speech_fuzzer name)
      add_test(NAME fuzz_${name}
               COMMAND ${CMAKE_SOURCE_DIR}/scripts/fuzz.sh ${SPEECH_FUZZ_SECONDS} ${name})
      set_tests_properties(fuzz_${name} PROPERTIES
        LABELS fuzz TIMEOUT 120
        ENVIRONMENT "FUZZ_BUILD_DIR=${_fuzz_dir};FUZZ_NO_BUILD=1")
    endfunction()
    include(${CMAKE_SOURCE_DIR}/fuzz/targets.cmake)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                 ${CMAKE_SOURCE_DIR}/fuzz/targets.cmake)
  else()
    message(STATUS "clang not found: the fuzz targets are not built")
  endif()
endif()
