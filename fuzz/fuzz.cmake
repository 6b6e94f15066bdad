# The main build's side of the fuzz runner. It adds one CTest test per fuzz
# target, fuzz_<name>, labelled "fuzz": scripts/fuzz.sh runs the target for
# SPEECH_FUZZ_SECONDS seconds from its seeds and fails on a crash, a leak or
# a unit slower than 10 seconds. The runs start from a fixed random seed, so
# that a run in CI repeats the inputs a run here has tried.
#
# In a clang tree with the sanitizers (the test tree), the components a
# fuzzer links are compiled with libFuzzer's coverage instrumentation (the
# top-level CMakeLists.txt sets SPEECH_COVERAGE_OPTIONS) and the fuzzers link
# the tree's own components, so nothing is compiled twice. Any other tree builds
# fuzz/ as a project of its own with clang, as scripts/fuzz.sh does.
set(SPEECH_FUZZ_SECONDS 20 CACHE STRING "Seconds each fuzz target runs under CTest")
if(SPEECH_BUILD_FUZZ AND SPEECH_BUILD_TESTS)
  set(_fuzz_dir ${CMAKE_BINARY_DIR}/fuzz)
  if(SPEECH_FUZZ_IN_TREE)
    add_library(fuzz_support OBJECT EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/fuzz/fuzz_support.cc)
    add_library(fuzz_seed_main OBJECT EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/fuzz/seed_main.cc)
    target_compile_options(fuzz_support PRIVATE ${SPEECH_COVERAGE_OPTIONS})
    set(SPEECH_FUZZ_TARGET_PREFIX fuzzer_)
    set(SPEECH_FUZZ_OUTPUT_DIR ${_fuzz_dir})
    include(${CMAKE_SOURCE_DIR}/fuzz/speech_fuzzer.cmake)
  else()
    find_program(SPEECH_FUZZ_CXX NAMES clang++ clang++-14)
    find_program(SPEECH_FUZZ_CC NAMES clang clang-14)
    if(NOT (SPEECH_FUZZ_CXX AND SPEECH_FUZZ_CC))
      message(STATUS "clang not found: the fuzz targets are not built")
      return()
    endif()
    include(ExternalProject)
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
    # Only the test of each target here; the sub-project builds them.
    function(speech_fuzzer name)
      set(SPEECH_FUZZ_TARGETS ${SPEECH_FUZZ_TARGETS} ${name} PARENT_SCOPE)
    endfunction()
    set(SPEECH_FUZZ_TARGETS "")
    include(${CMAKE_SOURCE_DIR}/fuzz/targets.cmake)
  endif()
  foreach(name ${SPEECH_FUZZ_TARGETS})
    add_test(NAME fuzz_${name}
             COMMAND ${CMAKE_SOURCE_DIR}/scripts/fuzz.sh ${SPEECH_FUZZ_SECONDS} ${name})
    set_tests_properties(fuzz_${name} PROPERTIES
      LABELS fuzz TIMEOUT 120
      ENVIRONMENT "FUZZ_BUILD_DIR=${_fuzz_dir};FUZZ_NO_BUILD=1;FUZZ_FLAGS=-seed=1")
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${CMAKE_SOURCE_DIR}/fuzz/targets.cmake)
endif()
