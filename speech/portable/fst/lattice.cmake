# Lattice weights and arcs. Included from the top level (a directory of
# several owners), so paths are relative to this file.
speech_component(portable_fst_lattice
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/lattice_arc.cc ${CMAKE_CURRENT_LIST_DIR}/lattice_bytes.cc
  DEPS base
  LIBS ${FST_LIBRARY})

speech_test(portable_fst_lattice_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/lattice_weight_test.cc
  DEPS portable_fst_lattice
  LIBS ${FST_LIBRARY})

if(SPEECH_BUILD_TESTS)
  add_test(NAME OpenFstIncludeRule
           COMMAND ${CMAKE_SOURCE_DIR}/scripts/check_openfst_includes.sh
                   ${CMAKE_SOURCE_DIR})
  set_tests_properties(OpenFstIncludeRule PROPERTIES LABELS unit)
endif()
