# Small parameter, string and statistics resources; built once per message
# set, since the search-parameter resources hold the search options.
speech_component(vesko_resources_extra VARIANT
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/endpointer_params.cc
          ${CMAKE_CURRENT_LIST_DIR}/fst_search_parameter.cc
          ${CMAKE_CURRENT_LIST_DIR}/string_map_resource.cc
          ${CMAKE_CURRENT_LIST_DIR}/string_resource.cc
          ${CMAKE_CURRENT_LIST_DIR}/phone_stats_resource.cc
  DEPS base speech_common speech_messages vesko_core vesko_resource portable_core
       file_helpers
  ENGINE_ONLY ${CMAKE_CURRENT_LIST_DIR}/string_resource_engine_registrations.cc
              ${CMAKE_CURRENT_LIST_DIR}/phone_stats_resource_engine_registrations.cc
              ${CMAKE_CURRENT_LIST_DIR}/string_map_resource_engine_registrations.cc
              ${CMAKE_CURRENT_LIST_DIR}/endpointer_params_engine_registrations.cc)

speech_test(vesko_resources_extra_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/extra_resources_test.cc
  DEPS vesko_resources_extra vesko_resource)
