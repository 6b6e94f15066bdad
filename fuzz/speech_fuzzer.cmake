# speech_fuzzer(NAME FUZZER source [SOURCES ...] [SEEDS source [SEED_SOURCES ...]]
#               [SEED_MAIN] [FLAVOUR engine|phone] DEPS component ...
#               [SEED_DEPS component ...])
# Makes the fuzzer NAME (FUZZER, the LLVMFuzzerTestOneInput, plus SOURCES,
# over the components DEPS) and its seed writer NAME_seeds (SEEDS, which
# defines fuzz::Seeds(), plus SEED_SOURCES, over DEPS and SEED_DEPS). A
# target without SEEDS starts from an empty corpus. Engine sources are
# compiled once, in their components, whatever the number of targets.
# SEED_MAIN: the seed source has a main of its own that takes the directory.
# FLAVOUR phone: both executables link the phone library's forms of the
# components (its twins, message set and logging back end), as
# speech_test(... FLAVOUR phone) does; engine is the default.
#
# The including project sets SPEECH_FUZZ_TARGET_PREFIX (before each target's
# name, so that fuzzers never clash with components) and
# SPEECH_FUZZ_OUTPUT_DIR (where NAME and NAME_seeds are written, with
# targets.txt, the list of names scripts/fuzz.sh reads). The targets are
# listed in targets.cmake; SPEECH_FUZZ_TARGETS holds their names after it.
set(SPEECH_FUZZ_TARGETS "")
function(speech_fuzzer name)
  cmake_parse_arguments(ARG "SEED_MAIN" "FUZZER;SEEDS;FLAVOUR" "SOURCES;SEED_SOURCES;DEPS;SEED_DEPS"
                        ${ARGN})
  if(NOT ARG_FLAVOUR)
    set(ARG_FLAVOUR engine)
  endif()
  set(fuzzer ${ARG_FUZZER} ${ARG_SOURCES})
  set(seeds ${ARG_SEEDS} ${ARG_SEED_SOURCES})
  if(COMMAND _speech_fuzz_sources)
    _speech_fuzz_sources(fuzzer ${fuzzer})
    _speech_fuzz_sources(seeds ${seeds})
  endif()
  set(target ${SPEECH_FUZZ_TARGET_PREFIX}${name})
  add_executable(${target} ${fuzzer})
  # SPEECH_FUZZER: the components it links carry coverage (speech.cmake).
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${name}
                        RUNTIME_OUTPUT_DIRECTORY ${SPEECH_FUZZ_OUTPUT_DIR}
                        SPEECH_FUZZER ON)
  target_link_libraries(${target} PRIVATE fuzz_support)
  target_compile_options(${target} PRIVATE ${SPEECH_COVERAGE_OPTIONS})
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  speech_link_components(${target} FLAVOUR ${ARG_FLAVOUR} ${ARG_DEPS})
  target_link_libraries(${target} PRIVATE Threads::Threads)
  if(ARG_SEEDS)
    add_executable(${target}_seeds ${seeds})
    set_target_properties(${target}_seeds PROPERTIES OUTPUT_NAME ${name}_seeds
                          RUNTIME_OUTPUT_DIRECTORY ${SPEECH_FUZZ_OUTPUT_DIR})
    if(ARG_SEED_MAIN)
      target_link_libraries(${target}_seeds PRIVATE fuzz_support)
    else()
      target_link_libraries(${target}_seeds PRIVATE fuzz_seed_main fuzz_support)
    endif()
    speech_link_components(${target}_seeds FLAVOUR ${ARG_FLAVOUR} ${ARG_DEPS} ${ARG_SEED_DEPS})
    target_link_libraries(${target}_seeds PRIVATE Threads::Threads)
  endif()
  set(SPEECH_FUZZ_TARGETS ${SPEECH_FUZZ_TARGETS} ${name} PARENT_SCOPE)
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/targets.cmake)

string(REPLACE ";" "\n" _speech_fuzz_names "${SPEECH_FUZZ_TARGETS}")
file(WRITE ${SPEECH_FUZZ_OUTPUT_DIR}/targets.txt "${_speech_fuzz_names}\n")
