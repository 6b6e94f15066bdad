# Helpers shared by every component.

# speech_component(NAME [NO_PCH] SOURCES ... [DEPS ...] [LIBS ...])
# An OBJECT library. DEPS are other components, LIBS outside libraries.
# NO_PCH leaves out the precompiled headers, whose protobuf headers are those
# of the full runtime: the camera library's components, which link the lite
# runtime only, and the few sources it shares with the speech libraries.
# Objects are linked whole (with those of every component they depend on)
# into each deliverable and test binary, so static initializers always run;
# with SPEECH_SHARED_COMPONENTS, executables link each component's shared
# library instead.
# Precompiled headers: the standard, protobuf and Abseil headers that nearly
# every source parses (and gtest/gmock for tests) are compiled once per build
# tree, into one header for components and one for tests (their flags differ:
# -fPIC against -fPIE and gtest's definitions), and reused by every target.
# They end with base/logging.h and the OpenFst headers (through nlp_fst.h,
# which includes them logging first): a third of the sources use OpenFst,
# whose headers are the largest they parse, and in the others the extra
# header costs only its load.
# The root of the source tree, also where another project (fuzz/) reads the
# component directories: their protoc runs search it for imports.
get_filename_component(SPEECH_SOURCE_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
# The directory whose end runs the deferred links (the project's top).
if(NOT DEFINED SPEECH_DEFER_DIR)
  set(SPEECH_DEFER_DIR ${CMAKE_SOURCE_DIR})
endif()
option(SPEECH_PCH "Reuse precompiled common headers in every component and test" ON)
set(SPEECH_PCH_COMMON <algorithm> <cstdint> <functional> <map> <memory>
    <mutex> <set> <sstream> <string> <unordered_map> <utility> <vector>
    <google/protobuf/message.h> <google/protobuf/generated_message_reflection.h>
    <google/protobuf/extension_set.h> <google/protobuf/repeated_field.h>
    <absl/strings/str_cat.h> <absl/strings/string_view.h>
    ${SPEECH_SOURCE_ROOT}/base/logging.h ${SPEECH_SOURCE_ROOT}/speech/portable/fst/nlp_fst.h)
# With libFuzzer's coverage in the tree (SPEECH_COVERAGE_OPTIONS), a second
# header carries it for the components some fuzzer links (the two must be
# compiled with the options of the sources that use them).
function(_speech_component_pch name)
  add_library(${name} OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch_stub.cc)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  target_link_libraries(${name} PUBLIC protobuf::libprotobuf absl::strings)
  target_precompile_headers(${name} PRIVATE ${SPEECH_PCH_COMMON})
  target_compile_options(${name} PRIVATE ${ARGN})
endfunction()
if(SPEECH_PCH AND NOT TARGET speech_component_pch)
  _speech_component_pch(speech_component_pch)
  if(SPEECH_COVERAGE_OPTIONS)
    _speech_component_pch(speech_component_pch_coverage ${SPEECH_COVERAGE_OPTIONS})
  endif()
endif()

# Unity builds (SPEECH_UNITY, on in the test trees): the sources of each
# component and test are compiled in batches, one unit per batch, so that
# the headers and template instances they share are compiled once per batch
# instead of once per source. Generated message sources stay one unit each
# (their file-local tables share names), and so do the sources below, whose
# file-local names clash with those of another source of the same target, and
# the probe that registers a name twice on purpose.
option(SPEECH_UNITY "Compile each component's and test's sources in batches" OFF)
set(SPEECH_NO_UNITY_SOURCES
    speech/vesko3/core/registry_duplicate_probe_other.cc
    speech/alternates/generators/timed_nbest_alternates_generator_test.cc
    speech/decoder/confidence/word_conf_extractor_test.cc
    speech/decoder2/expanded_search_space_test.cc
    speech/decoder2/internal/rescored_word_lattice_backtrace.cc
    speech/decoder2/internal/token_set_lattice_backtrace_test.cc
    speech/decoder2/rescoring/ngram_fst_rescoring_lm_test.cc
    speech/decoder2/rescoring/rescoring_lm_decorators_test.cc
    speech/fst/prewalk/prewalk-fst_test.cc
    speech/kefo/engines/net/impl/lstm_layer.cc
    speech/kefo/engines/net/impl/matrix_view.cc
    speech/kefo/engines/net/impl/recurrent_layer.cc
    speech/kefo/engines/net/impl/recurrent_layer_test.cc
    speech/portable/fst/dynamic_subword_to_word_fst_test.cc
    speech/vesko3/context/dynamic_class_model_test.cc
    speech/vesko3/fst/fst_type_registry_test.cc
    speech/vesko3/frontend/cepstrum_norm.cc
    speech/vesko3/frontend/lintrans_stream_test.cc
    speech/vesko3/frontend/logic_streams_test.cc
    speech/vesko3/frontend/mfcc_test.cc
    speech/vesko3/frontend/minimum_speech_segment_test.cc
    speech/vesko3/frontend/online_norm.cc
    speech/vesko3/frontend/online_norm_test.cc
    speech/vesko3/frontend/plp_test.cc
    speech/vesko3/pipeline/join_delay_stream_test.cc
    speech/vesko3/twiddler/ngram_twiddler_rescoring_lm_test.cc
    speech/vesko3/twiddler/ngram_twiddler_resource_test.cc
    tools/example_contacts.cc
    video/content_analysis/motion_stabilization/motion_estimation_solvers.cc
    video/content_analysis/motion_stabilization/region_flow_tracking.cc
    video/content_analysis/motion_stabilization/tracking/motion_box.cc)
function(_speech_unity target sources)
  if(NOT SPEECH_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON)
  foreach(s ${sources})
    get_filename_component(abs ${s} ABSOLUTE)
    file(RELATIVE_PATH rel ${SPEECH_SOURCE_ROOT} ${abs})
    if(rel IN_LIST SPEECH_NO_UNITY_SOURCES OR abs MATCHES "\\.pb\\.cc$")
      set_source_files_properties(${s} TARGET_DIRECTORY ${target}
                                  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

#
# ENGINE_ONLY and PHONE_ONLY sources hold what only one of the two speech
# libraries has (registrations of its own names, its error rows). Each set
# forms a component of its own, NAME_engine_only or NAME_phone_only, that
# every binary of that flavour linking NAME links too, and that binaries of
# the other flavour never link (see speech_link_components).
#
# Messages: a component compiled once sees only the common generated headers
# (speech_messages). One that includes a variant message header (directly or
# through a header) is declared VARIANT and built twice from its sources:
# NAME against the engine's message set, and NAME_phone against the phone
# set with SPEECH_PHONE_RECOGNIZER defined (for .cc files only; headers read
# alike in both). Phone binaries link NAME_phone in place of NAME. The twin is
# outside "all": only what a phone binary links is compiled twice.
# PHONE marks a component of the phone library alone, built once against
# the phone set. A VARIANT component may name ENGINE_DEPS, linked by NAME
# alone, and PHONE_DEPS, linked by the twin alone (a dependency the two
# libraries take in different builds).
#
# Coverage: only components that some fuzzer links are compiled with
# libFuzzer's instrumentation (it costs about a sixth of their compile time),
# so with SPEECH_COVERAGE_OPTIONS the parts wait for the links to be known:
# _speech_coverage_settings, at the end of the top directory, gives them
# their options and their precompiled header.
function(_speech_component_part name sources no_pch)
  add_library(${name} OBJECT ${sources})
  _speech_unity(${name} "${sources}")
  if(SPEECH_COVERAGE_OPTIONS)
    set_property(GLOBAL APPEND PROPERTY SPEECH_COMPONENT_PARTS ${name})
    if(SPEECH_PCH AND NOT no_pch)
      set_target_properties(${name} PROPERTIES SPEECH_REUSES_PCH ON)
    endif()
  elseif(SPEECH_PCH AND NOT no_pch)
    target_precompile_headers(${name} REUSE_FROM speech_component_pch)
  endif()
endfunction()

function(_speech_coverage_settings)
  get_property(parts GLOBAL PROPERTY SPEECH_COMPONENT_PARTS)
  foreach(part ${parts})
    get_target_property(covered ${part} SPEECH_COVERED)
    get_target_property(pch ${part} SPEECH_REUSES_PCH)
    set(header speech_component_pch)
    if(covered)
      target_compile_options(${part} PRIVATE ${SPEECH_COVERAGE_OPTIONS})
      set(header speech_component_pch_coverage)
    endif()
    if(pch)
      target_precompile_headers(${part} REUSE_FROM ${header})
    endif()
  endforeach()
endfunction()

function(speech_component name)
  cmake_parse_arguments(ARG "NO_PCH;VARIANT;PHONE" ""
    "SOURCES;DEPS;LIBS;ENGINE_ONLY;PHONE_ONLY;ENGINE_DEPS;PHONE_DEPS" ${ARGN})
  if((ARG_ENGINE_DEPS OR ARG_PHONE_DEPS) AND NOT ARG_VARIANT)
    message(FATAL_ERROR "speech_component(${name}): ENGINE_DEPS and PHONE_DEPS need VARIANT")
  endif()
  _speech_component_part(${name} "${ARG_SOURCES}" "${ARG_NO_PCH}")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} ${ARG_ENGINE_DEPS} ${ARG_LIBS})
  set(deps ${ARG_DEPS} ${ARG_ENGINE_DEPS})
  if(ARG_VARIANT OR ARG_PHONE)
    set(set_name engine)
    if(ARG_PHONE)
      set(set_name phone)
      target_compile_definitions(${name} PRIVATE SPEECH_PHONE_RECOGNIZER)
    endif()
    # The message set stays private: a component compiled once that uses
    # this one's headers still sees only the common headers.
    target_link_libraries(${name} PRIVATE speech_messages_${set_name})
    list(APPEND deps speech_messages_${set_name})
  endif()
  set_target_properties(${name} PROPERTIES SPEECH_DEPS "${deps}")
  if(ARG_VARIANT)
    set(twin ${name}_phone)
    _speech_component_part(${twin} "${ARG_SOURCES}" "${ARG_NO_PCH}")
    set_target_properties(${twin} PROPERTIES EXCLUDE_FROM_ALL ON
                          SPEECH_DEPS "${ARG_DEPS};${ARG_PHONE_DEPS};speech_messages_phone")
    target_compile_definitions(${twin} PRIVATE SPEECH_PHONE_RECOGNIZER)
    target_link_libraries(${twin} PUBLIC ${ARG_PHONE_DEPS})
    set_target_properties(${name} PROPERTIES SPEECH_PHONE_TWIN ${twin}
                          SPEECH_ENGINE_FORM_DEPS "${ARG_ENGINE_DEPS}")
    # The twin takes the component's settings (those a directory adds after
    # this call too) with its dependencies' phone twins, which may be declared
    # in a later directory: so this is done at the end.
    cmake_language(EVAL CODE
      "cmake_language(DEFER DIRECTORY \"${SPEECH_DEFER_DIR}\" CALL _speech_twin_settings ${name})")
  endif()
  foreach(flavour engine phone)
    string(TOUPPER ${flavour} FLAVOUR)
    if(ARG_${FLAVOUR}_ONLY)
      set(part ${name}_${flavour}_only)
      set(owner ${name})
      if(ARG_VARIANT AND flavour STREQUAL "phone")
        set(owner ${name}_phone)
      endif()
      _speech_component_part(${part} "${ARG_${FLAVOUR}_ONLY}" "${ARG_NO_PCH}")
      target_link_libraries(${part} PUBLIC ${owner})
      set(part_deps ${owner})
      if(ARG_VARIANT OR ARG_PHONE)
        target_link_libraries(${part} PRIVATE speech_messages_${flavour})
        list(APPEND part_deps speech_messages_${flavour})
        if(flavour STREQUAL "phone")
          target_compile_definitions(${part} PRIVATE SPEECH_PHONE_RECOGNIZER)
          set_target_properties(${part} PROPERTIES EXCLUDE_FROM_ALL ON)
        endif()
      endif()
      set_target_properties(${part} PROPERTIES SPEECH_DEPS "${part_deps}")
      set_target_properties(${owner} PROPERTIES SPEECH_${FLAVOUR}_ONLY ${part})
    endif()
  endforeach()
endfunction()

# The phone twin of a component, or the component itself.
function(_speech_phone_form out item)
  set(form ${item})
  if(TARGET ${item})
    get_target_property(twin ${item} SPEECH_PHONE_TWIN)
    if(twin)
      set(form ${twin})
    endif()
  endif()
  set(${out} ${form} PARENT_SCOPE)
endfunction()

# Link items of a component with the phone twins of variant components and
# the phone message set in place of the engine's.
function(_speech_phone_items out)
  set(result "")
  foreach(item ${ARGN})
    if(item MATCHES "^\\$<LINK_ONLY:([^>]+)>$")
      _speech_phone_form(form ${CMAKE_MATCH_1})
      set(item "$<LINK_ONLY:${form}>")
    else()
      _speech_phone_form(item ${item})
    endif()
    string(REPLACE "speech_messages_engine" "speech_messages_phone" item "${item}")
    list(APPEND result "${item}")
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

function(_speech_twin_settings name)
  set(twin ${name}_phone)
  foreach(property INCLUDE_DIRECTORIES COMPILE_OPTIONS COMPILE_FEATURES
                   INTERFACE_INCLUDE_DIRECTORIES INTERFACE_COMPILE_DEFINITIONS
                   INTERFACE_COMPILE_OPTIONS)
    get_target_property(value ${name} ${property})
    if(value)
      set_property(TARGET ${twin} APPEND PROPERTY ${property} "${value}")
    endif()
  endforeach()
  get_target_property(value ${name} COMPILE_DEFINITIONS)
  if(value)
    set_property(TARGET ${twin} APPEND PROPERTY COMPILE_DEFINITIONS "${value}")
  endif()
  get_target_property(engine_form_deps ${name} SPEECH_ENGINE_FORM_DEPS)
  foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
    get_target_property(value ${name} ${property})
    if(value AND engine_form_deps)
      list(REMOVE_ITEM value ${engine_form_deps})
    endif()
    if(value)
      _speech_phone_items(items ${value})
      set_property(TARGET ${twin} APPEND PROPERTY ${property} "${items}")
    endif()
  endforeach()
endfunction()

# Collects the transitive closure of components into OUT; with FLAVOUR phone
# first, every component with a phone twin counts as its twin.
function(_speech_closure out)
  set(seen "")
  set(todo ${ARGN})
  set(phone FALSE)
  if(todo)
    list(GET todo 0 first)
    if(first STREQUAL "FLAVOUR")
      list(GET todo 1 flavour)
      list(REMOVE_AT todo 0 1)
      if(flavour STREQUAL "phone")
        set(phone TRUE)
      endif()
    endif()
  endif()
  while(todo)
    list(POP_FRONT todo item)
    if(phone)
      _speech_phone_form(item ${item})
    endif()
    if(item IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${item})
    get_target_property(deps ${item} SPEECH_DEPS)
    if(deps)
      list(APPEND todo ${deps})
    endif()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# The logging back end of each flavour of binary. Components never depend on
# a back end; the link adds exactly one.
set(SPEECH_LOGGING_BACK_ENDS base_engine base_phone)

# The shared library of component C (SPEECH_SHARED_COMPONENTS): C's objects
# and outside libraries. It names none of the components C depends on: the
# executable links its whole closure, of its own flavour, and the loader
# binds the libraries' symbols across them. Every component library goes to
# one directory, which keeps the executables' search path short.
function(_speech_shared_component c)
  if(TARGET ${c}_shared)
    return()
  endif()
  add_library(${c}_shared SHARED)
  # PUBLIC: users get its outside libraries too; objects go only to direct
  # links, so they stay in this library alone.
  target_link_libraries(${c}_shared PUBLIC ${c})
  set_target_properties(${c}_shared PROPERTIES OUTPUT_NAME ${c}
                        SPEECH_COMPONENT_LIBRARY ON
                        LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/components)
endfunction()

function(_speech_link_components_now target flavour)
  _speech_closure(all FLAVOUR ${flavour} ${ARGN})
  string(TOUPPER ${flavour} FLAVOUR)
  set(extras "")
  foreach(c ${all})
    get_target_property(extra ${c} SPEECH_${FLAVOUR}_ONLY)
    if(extra)
      list(APPEND extras ${extra})
    endif()
  endforeach()
  if(extras)
    _speech_closure(all FLAVOUR ${flavour} ${all} ${extras})
  endif()
  # A binary with messages links its flavour's set of variants (tests read
  # variant messages directly); the other flavour's set never.
  if(speech_messages IN_LIST all)
    list(APPEND all speech_messages_${flavour})
    _speech_closure(all FLAVOUR ${flavour} ${all})
  endif()
  if(flavour STREQUAL "phone")
    list(REMOVE_ITEM all speech_messages_engine)
  else()
    list(REMOVE_ITEM all speech_messages_phone)
  endif()
  list(REMOVE_ITEM all ${SPEECH_LOGGING_BACK_ENDS})
  # Binaries without the speech base (the camera library) take no back end.
  if(base IN_LIST all)
    _speech_closure(back_end FLAVOUR ${flavour} base_${flavour})
    list(APPEND all ${back_end})
  endif()
  list(REMOVE_DUPLICATES all)
  get_target_property(fuzzer ${target} SPEECH_FUZZER)
  if(fuzzer)
    set_property(TARGET ${all} PROPERTY SPEECH_COVERED ON)
  endif()
  get_target_property(type ${target} TYPE)
  if(SPEECH_SHARED_COMPONENTS AND type STREQUAL "EXECUTABLE")
    # Kept even where no symbol is used: a library may only register.
    target_link_options(${target} PRIVATE LINKER:--no-as-needed)
    foreach(c ${all})
      _speech_shared_component(${c})
      target_link_libraries(${target} PRIVATE ${c}_shared)
    endforeach()
    return()
  endif()
  foreach(c ${all})
    target_link_libraries(${target} PRIVATE ${c})
  endforeach()
endfunction()

# speech_link_components(TARGET [FLAVOUR engine|phone] comp ...): links the
# objects of the components and of everything they depend on into TARGET,
# with the logging back end of the flavour (engine unless given). The closure
# is taken once every directory has been read, so components may name each
# other in any directory order.
function(speech_link_components target)
  set(flavour engine)
  set(comps ${ARGN})
  if(comps)
    list(GET comps 0 first)
    if(first STREQUAL "FLAVOUR")
      list(GET comps 1 flavour)
      list(REMOVE_AT comps 0 1)
    endif()
  endif()
  if(NOT flavour MATCHES "^(engine|phone)$")
    message(FATAL_ERROR "speech_link_components(${target}): unknown FLAVOUR ${flavour}")
  endif()
  # Deferred arguments are expanded when the call runs, so bake them in now.
  string(REPLACE ";" " " args "${target};${flavour};${comps}")
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY \"${SPEECH_DEFER_DIR}\" CALL _speech_link_components_now ${args})")
endfunction()

# speech_test(NAME [NO_PCH] SOURCES ... [DEPS components ...] [LIBS ...] [LABELS ...]
#             [FLAVOUR engine|phone])
# One CTest test per binary, which runs all its cases in one process: a
# process per case spent more time loading the binary's component libraries,
# starting the sanitizer runtimes and checking for leaks than in the cases.
# A failing binary's output names its failing cases; run one case with
# --gtest_filter.
function(speech_test name)
  if(NOT SPEECH_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "NO_PCH" "FLAVOUR" "SOURCES;DEPS;LIBS;LABELS" ${ARGN})
  if(NOT ARG_FLAVOUR)
    set(ARG_FLAVOUR engine)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  _speech_unity(${name} "${ARG_SOURCES}")
  if(SPEECH_PCH AND NOT ARG_NO_PCH)
    if(NOT TARGET speech_test_pch)
      add_executable(speech_test_pch EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/cmake/pch_stub.cc)
      target_include_directories(speech_test_pch PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
      target_link_libraries(speech_test_pch PRIVATE protobuf::libprotobuf absl::strings
                            GTest::gmock GTest::gtest GTest::gtest_main Threads::Threads)
      target_precompile_headers(speech_test_pch PRIVATE ${SPEECH_PCH_COMMON}
                                <gmock/gmock.h> <gtest/gtest.h>)
    endif()
    target_precompile_headers(${name} REUSE_FROM speech_test_pch)
  endif()
  speech_link_components(${name} FLAVOUR ${ARG_FLAVOUR} ${ARG_DEPS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS}
                        GTest::gmock GTest::gtest GTest::gtest_main Threads::Threads)
  # Labelled "unit" unless the test names its own.
  set(labels unit)
  if(ARG_LABELS)
    set(labels ${ARG_LABELS})
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${labels}")
  # Tests labelled "threads" also run in a ThreadSanitizer build (target
  # threads_tests builds just them).
  if("threads" IN_LIST ARG_LABELS)
    if(NOT TARGET threads_tests)
      add_custom_target(threads_tests)
    endif()
    add_dependencies(threads_tests ${name})
  endif()
endfunction()
