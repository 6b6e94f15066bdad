# The message library: every .proto file of the engine, compiled by protoc.
# The import root is the source tree, so imports read
# "speech/vesko3/core/params.proto" and the generated headers are included as
# "speech/vesko3/core/params.pb.h" from the set's directory in the build tree
# (see below). A file that later components add goes into this list.
set(SPEECH_MESSAGE_PROTOS
  net/proto2/bridge/proto/message_set.proto
  speech/vesko3/core/loggable.proto
  speech/vesko3/core/params.proto
  speech/vesko3/logs/loggable_tag.proto
  speech/vesko3/resource/resource.proto
  speech/vesko3/resource/proto_params.proto
  speech/vesko3/resource/symbol_table_params.proto
  speech/vesko3/resource/fst_params.proto
  speech/vesko3/pipeline/pipeline.proto
  speech/vesko3/frontend/base/filter_tags_stream.proto
  speech/vesko3/frontend/base/join_tags_stream.proto
  speech/vesko3/frontend/base/tag_paster_params.proto
  speech/vesko3/pipeline/file_params.proto
  speech/decoder/common/alignment.proto
  speech/decoder/common/decoded_word.proto
  speech/decoder/confidence/conf_feature.proto
  speech/service/proto/alternates.proto
  speech/alternates/classifier/alternate_measure.proto
  speech/alternates/classifier/alternate_classifier_config.proto
  speech/alternates/generators/generator_config.proto
  speech/service/proto/augmentation_source.proto
  speech/grammar/proto/interpretation.proto
  speech/grammar/proto/grammar_semantic_compiler.proto
  speech/common/proto/error_codes.proto
  speech/vesko3/hotword/hotword_feature.proto
  speech/common/proto/recognition_context.proto
  speech/vesko3/decoder_endpointer/decoder_endpointer_params.proto
  speech/vesko3/decoder_endpointer/decoder_endpointer_model_feature_builder_params.proto
  speech/vesko3/decoder_endpointer/end_to_end_mic_closer_params.proto
  speech/vesko3/decoder_endpointer/decoder_endpointer_stream_params.proto
  speech/vesko3/frontend/endpointer_event_params.proto
  speech/vesko3/frontend/fft.proto
  speech/vesko3/frontend/window.proto
  speech/vesko3/frontend/filter_bank.proto
  speech/vesko3/frontend/channel_params.proto
  speech/vesko3/frontend/framer.proto
  speech/vesko3/frontend/energy.proto
  speech/vesko3/frontend/cepstrum.proto
  speech/vesko3/frontend/join_selector.proto
  speech/vesko3/frontend/delta.proto
  speech/vesko3/frontend/delta_stacker.proto
  speech/vesko3/frontend/segmenter_params.proto
  speech/vesko3/decoder/pass_through_score_cache_params.proto
  speech/vesko3/api/recognizer_session_params.proto
  speech/vesko3/codecs/audio_decoder_stream_params.proto
  speech/vesko3/api/recognizer.proto
  logs/proto/speech/service/timeline_event.proto
  speech/vesko3/logs/backend_recognizer_event_wrapper.proto
  logs/proto/speech/service/recognizer_log.proto
  speech/vesko3/api/native_recognizer.proto
  speech/vesko3/logs/logged_meta_data.proto
  speech/vesko3/tracer/vesko_tracer_stream_builder_params.proto
  speech/vesko3/tracer/vesko_pipeline_trace.proto
  speech/vesko3/frontend/endpointer_params.proto
  speech/decoder/stabilizer/stabilizer_config.proto
  speech/decoder/lib/fst_search_parameter.proto
  speech/decoder2/fst_search_params.proto
  speech/vesko3/decoder/decoder_params.proto
  speech/vesko3/decoder/perf_inspector.proto
  speech/vesko3/decoder/stability_binner_params.proto
  speech/vesko3/decoder/semantic_transducer_params.proto
  speech/vesko3/resource/string_map_params.proto
  speech/vesko3/resource/string_params.proto
  speech/vesko3/hotword/phone_stats.proto
  speech/vesko3/api/recognition_event_eavesdropper.proto
  speech/vesko3/testing/reference_recognition_event.proto
  speech/decoder2/rescoring/rescoring_lm_params.proto
  speech/vesko3/rescoring/non_terminal_tuple.proto
  speech/vesko3/decoder/rescoring_params.proto
  speech/vesko3/decoder/fst_decoder_params.proto
  speech/vesko3/rescoring/lattice_lm_rescorer.proto
  speech/vesko3/rescoring/fst_rescoring_lm_params.proto
  speech/portable/fst/detailed_arc.proto
  speech/portable/fst/decoder_graph/pron_table.proto
  speech/portable/fst/decoder_graph/lexicon_transducer_params.proto
  speech/vesko3/twiddler/ngram_twiddler_params.proto
  speech/vesko3/twiddler/ngram_twiddler_map_params.proto
  speech/vesko3/text_norm/fst_normalizer_params.proto
  speech/vesko3/text_norm/class_normalizer_params.proto
  speech/vesko3/text_norm/debug_normalizer_params.proto
  speech/vesko3/resource/logistic_conf_classifier_params.proto
  speech/vesko3/classifier/maxent_runtime_resource.proto
  speech/vesko3/classifier/maxent_runtime.proto
  speech/vesko3/confidence/confidence_params.proto
  speech/decoder/confidence/conf_classifier.proto
  speech/portable/compat/learning/logistic/classifier.proto
  speech/decoder/confidence/feature_normalizer.proto
  speech/vesko3/frontend/select_params.proto
  speech/vesko3/frontend/subsample_params.proto
  speech/vesko3/frontend/audio_diagnostics.proto
  speech/vesko3/frontend/audio_mixer.proto
  speech/vesko3/frontend/frame_eavesdropper_stream.proto
  speech/vesko3/frontend/frame_logger.proto
  speech/vesko3/frontend/frame_log.proto
  speech/vesko3/resource/label_set_params.proto
  speech/vesko3/resource/hmm_list_params.proto
  speech/vesko3/resource/lintrans_params.proto
  speech/vesko3/acoustic_model/scorer_type.proto
  speech/vesko3/text_norm/runtime_normalizer.proto
  speech/text_norm/normalizers/hotword-normalizer-params.proto
  speech/vesko3/resource/preamble_fst_params.proto
  speech/decoder/stabilizer/stability_measure.proto
  speech/vesko3/frontend/energy_endpointer_params.proto
  speech/vesko3/frontend/endpointer_gap_filler.proto
  speech/vesko3/frontend/minimum_speech_segment.proto
  speech/vesko3/frontend/logic_streams_params.proto
  speech/vesko3/frontend/spectral_noise.proto
  speech/vesko3/frontend/spectral_subtractor.proto
  speech/vesko3/frontend/plp_cepstrum.proto
  speech/vesko3/frontend/plp.proto
  speech/decoder/common/scoring_stats.proto
  speech/vesko3/frontend/frame_stacker.proto
  speech/vesko3/frontend/cepstrum_norm.proto
  speech/vesko3/frontend/energy_norm.proto
  speech/vesko3/frontend/online_norm.proto
  speech/vesko3/frontend/lintrans_stream.proto
  speech/vesko3/resource/acoustic_model_params.proto
  speech/vesko3/acoustic_model/gmm_score_cache_resource_params.proto
  speech/vesko3/combination/multi_stream_score_cache_resource.proto
  speech/vesko3/resource/mmap_loudslm_params.proto
  speech/vesko3/acoustic_model/scorer_params.proto
  speech/vesko3/acoustic_model/posterior_params.proto
  speech/vesko3/acoustic_model/arithmetic_stream.proto
  speech/vesko3/classifier/classify_params.proto
  speech/vesko3/fst/dynamic_decoder_graph_params.proto
  speech/vesko3/fst/pron_generator_params.proto
  speech/vesko3/fst/pron_cache_file.proto
  speech/vesko3/fst/pron_override.proto
  speech/vesko3/fst/grammar_decoder_graph_params.proto
  speech/vesko3/dnn/dnn.proto
  speech/vesko3/dnn/neural_net_resource_params.proto
  speech/vesko3/dnn/nn_precompute_stream_params.proto
  speech/vesko3/context/context_session_resource_params.proto
  speech/vesko3/context/recognition_context_resource_params.proto
  speech/vesko3/context/twiddler_model_params.proto
  speech/vesko3/context/fst_text_transformer_params.proto
  speech/vesko3/context/context_aware_model_list_params.proto
  speech/vesko3/context/transcribable_phrase.proto
  speech/vesko3/context/dynamic_class_phrase_extractor_params.proto
  speech/vesko3/context/dynamic_class_model_params.proto
  speech/vesko3/context/contacts_model_params.proto
  speech/vesko3/dnn/nn_score_cache_resource_params.proto
  speech/vesko3/dnn/nn_batch_score_cache_resource.proto
  speech/vesko3/lstm/lstm_compute_stream_params.proto
  speech/vesko3/lstm/neural_network_resource_params.proto
  speech/vesko3/lstm/lstm_prior.proto
  speech/vesko3/lstm/lstm_pron_generator_params.proto
  speech/lstm/mean_stddev.proto
  speech/grammar/zumbrel/zumbrel_config.proto
  speech/grammar/zumbrel/zumbrel_tagger_results.proto
  speech/vesko3/decoder/vocabulary_params.proto
  speech/vesko3/decoder/word_reachability_resource.proto
  speech/vesko3/decoder/lexicon_states_to_word.proto
  speech/portable/fst/hlm_config.proto
  speech/vesko3/resource/hlm_resource.proto
  speech/vesko3/text_norm/incremental_norm_params.proto
)

# The phone library (libphone_recognizer_jni) has messages of its own. Its
# variants of engine files sit in the overlay tree variants/phone at the same
# relative paths, so descriptor file names and imports are those of the
# engine's files; protoc searches the overlay first for the phone set. The
# files whose phone variant differs:
set(SPEECH_PHONE_VARIANT_PROTOS
  speech/vesko3/api/recognizer_session_params.proto
  speech/vesko3/api/recognizer.proto
  speech/vesko3/pipeline/pipeline.proto
  speech/common/proto/recognition_context.proto
  speech/service/proto/augmentation_source.proto
  logs/proto/speech/service/timeline_event.proto
  logs/proto/speech/service/recognizer_log.proto
  speech/vesko3/decoder_endpointer/decoder_endpointer_params.proto
  speech/vesko3/decoder/fst_decoder_params.proto
  speech/vesko3/decoder/rescoring_params.proto
  speech/vesko3/logs/logged_meta_data.proto
  speech/vesko3/rescoring/lattice_lm_rescorer.proto
  speech/portable/fst/detailed_arc.proto
  speech/vesko3/frontend/frame_stacker.proto
  speech/decoder2/fst_search_params.proto
)
# Files of the phone set alone (in the overlay tree only).
set(SPEECH_PHONE_ONLY_PROTOS
  speech/sorvex/streams/intended_query_request_info.proto
  speech/vesko3/text_norm/contextual_denorm.proto
  speech/vesko3/text_norm/normalized_hypothesis_generator_params.proto
  speech/vesko3/text_norm/word_glue_normalizer.proto
  speech/text_norm/normalizer_diff.proto
  speech/vesko3/contrib/fst/augmented_symbol_table_params.proto
  speech/vesko3/contrib/fst/subword_to_word_fst_params.proto
  speech/vesko3/fst/sigma_fst_params.proto
  speech/custom_hotword/portable/rnnt_hotword_stream_params.proto
  speech/s2p/inference/label_ids_to_semantic_info_params.proto
  speech/vesko3/lstm/rnnt_stream_params.proto
  speech/vesko3/lstm/attention.proto
  speech/s2p/semantic_info.proto
  speech/s2p/speech_semantic_parsing.proto
  nlp/morvin/components/morphology/morphology-enum.proto
  speech/decoder2/rescoring/fst_rescoring_lm_params.proto
  speech/decoder2/rescoring/rescoring_weight_detailer_params.proto
  speech/portable/fst/elaborate_annotation.proto
)

# Three message sets, each generated into a directory of its own:
#   common   files whose import closure holds no variant, compiled once
#            (speech_messages) and linked into both libraries;
#   engine   the engine's variants (speech_messages_engine);
#   phone    the phone variants and phone-only files (speech_messages_phone).
# A file is a variant when it is listed above, has an overlay file, or
# imports a variant; the split follows the imports, read here.
set(SPEECH_PHONE_OVERLAY ${CMAKE_SOURCE_DIR}/variants/phone)
set(SPEECH_MESSAGES_DIR ${CMAKE_BINARY_DIR}/messages)

function(_speech_message_file out proto set_name)
  if(set_name STREQUAL "phone" AND EXISTS ${SPEECH_PHONE_OVERLAY}/${proto})
    set(${out} ${SPEECH_PHONE_OVERLAY}/${proto} PARENT_SCOPE)
  else()
    set(${out} ${CMAKE_SOURCE_DIR}/${proto} PARENT_SCOPE)
  endif()
endfunction()

function(_speech_message_imports out file)
  file(STRINGS ${file} lines REGEX "^import ")
  set(result "")
  foreach(line ${lines})
    if(line MATCHES "^import +(public +|weak +)?\"([^\"]+)\"")
      list(APPEND result ${CMAKE_MATCH_2})
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

set(_speech_variants ${SPEECH_PHONE_VARIANT_PROTOS} ${SPEECH_PHONE_ONLY_PROTOS})
foreach(_proto ${SPEECH_MESSAGE_PROTOS})
  if(EXISTS ${SPEECH_PHONE_OVERLAY}/${_proto})
    list(APPEND _speech_variants ${_proto})
  endif()
endforeach()
# Imports of either tree, until no further file becomes a variant.
set(_speech_changed TRUE)
while(_speech_changed)
  set(_speech_changed FALSE)
  foreach(_proto ${SPEECH_MESSAGE_PROTOS})
    if(_proto IN_LIST _speech_variants)
      continue()
    endif()
    _speech_message_file(_engine_file ${_proto} engine)
    _speech_message_file(_phone_file ${_proto} phone)
    _speech_message_imports(_imports ${_engine_file})
    _speech_message_imports(_phone_imports ${_phone_file})
    foreach(_import ${_imports} ${_phone_imports})
      if(_import IN_LIST _speech_variants)
        list(APPEND _speech_variants ${_proto})
        set(_speech_changed TRUE)
        break()
      endif()
    endforeach()
  endforeach()
endwhile()
set(SPEECH_COMMON_MESSAGE_PROTOS "")
set(SPEECH_VARIANT_MESSAGE_PROTOS "")
foreach(_proto ${SPEECH_MESSAGE_PROTOS})
  if(_proto IN_LIST _speech_variants)
    list(APPEND SPEECH_VARIANT_MESSAGE_PROTOS ${_proto})
  else()
    list(APPEND SPEECH_COMMON_MESSAGE_PROTOS ${_proto})
  endif()
endforeach()
# A file that has become a variant leaves its generated files in the common
# set's directory of an existing build tree, where they would shadow the
# variant's headers: they go.
foreach(_proto ${SPEECH_VARIANT_MESSAGE_PROTOS} ${SPEECH_PHONE_ONLY_PROTOS})
  string(REGEX REPLACE "\\.proto$" "" _base ${_proto})
  file(REMOVE ${SPEECH_MESSAGES_DIR}/common/${_base}.pb.h ${SPEECH_MESSAGES_DIR}/common/${_base}.pb.cc)
endforeach()
# The split is read at configure time: a new import or overlay file reruns it.
file(GLOB_RECURSE _speech_overlay_files CONFIGURE_DEPENDS ${SPEECH_PHONE_OVERLAY}/*.proto)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${SPEECH_MESSAGE_PROTOS} ${_speech_overlay_files})

# Generates the files of one set into SPEECH_MESSAGES_DIR/SET; OUT gets the
# .pb.cc files. The phone set searches the overlay first.
function(_speech_generate_messages out set_name)
  set(dir ${SPEECH_MESSAGES_DIR}/${set_name})
  set(search -I ${CMAKE_SOURCE_DIR})
  if(set_name STREQUAL "phone")
    set(search -I ${SPEECH_PHONE_OVERLAY} -I ${CMAKE_SOURCE_DIR})
  endif()
  set(sources "")
  foreach(proto ${ARGN})
    string(REGEX REPLACE "\\.proto$" "" base ${proto})
    set(gen ${dir}/${base})
    _speech_message_file(file ${proto} ${set_name})
    # The depfile makes a file regenerate when one of its imports changes.
    add_custom_command(
      OUTPUT ${gen}.pb.cc ${gen}.pb.h
      COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
      COMMAND protobuf::protoc --cpp_out=${dir} ${search}
              --dependency_out=${gen}.pb.d ${file}
      DEPENDS ${file} protobuf::protoc
      DEPFILE ${gen}.pb.d
      COMMENT "Generating ${set_name} messages of ${proto}"
      VERBATIM)
    list(APPEND sources ${gen}.pb.cc)
  endforeach()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

_speech_generate_messages(_speech_common_sources common ${SPEECH_COMMON_MESSAGE_PROTOS})
_speech_generate_messages(_speech_engine_sources engine ${SPEECH_VARIANT_MESSAGE_PROTOS})
_speech_generate_messages(_speech_phone_sources phone ${SPEECH_VARIANT_MESSAGE_PROTOS}
                          ${SPEECH_PHONE_ONLY_PROTOS})

# Generated headers are read as system headers: their own use of deprecated
# enum values would otherwise warn in every file that includes them.
# speech_messages, the common set, is what components name in DEPS; one
# compiled once sees only the common headers, so including a variant header
# fails to compile there (see VARIANT in cmake/speech.cmake). Binaries link
# the set of variants of their flavour.
speech_component(speech_messages
  SOURCES ${_speech_common_sources}
          speech/vesko3/pipeline/stream_params.cc
  LIBS protobuf::libprotobuf absl::span)
target_include_directories(speech_messages SYSTEM PUBLIC ${SPEECH_MESSAGES_DIR}/common)

foreach(_set engine phone)
  speech_component(speech_messages_${_set}
    SOURCES ${_speech_${_set}_sources}
    DEPS speech_messages
    LIBS protobuf::libprotobuf)
  target_include_directories(speech_messages_${_set} SYSTEM PUBLIC ${SPEECH_MESSAGES_DIR}/${_set})
endforeach()
set_target_properties(speech_messages_phone PROPERTIES EXCLUDE_FROM_ALL ON)

speech_test(speech_messages_test
  SOURCES speech/vesko3/pipeline/pipeline_messages_test.cc
          speech/vesko3/pipeline/stream_params_test.cc
          speech/vesko3/pipeline/extension_index_test.cc
          speech/vesko3/logs/logs_messages_test.cc
          speech/vesko3/api/recognizer_session_params_test.cc
          speech/vesko3/api/recognizer_messages_test.cc
          speech/decoder/common/alignment_messages_test.cc
          speech/service/proto/alternates_messages_test.cc
          speech/grammar/proto/interpretation_messages_test.cc
          speech/grammar/proto/grammar_input_messages_test.cc
          speech/common/proto/recognition_context_test.cc
          logs/proto/speech/service/timeline_event_test.cc
          logs/proto/speech/service/recognizer_log_test.cc
          speech/vesko3/decoder/decoder_params_messages_test.cc
          speech/vesko3/decoder/rescoring_messages_test.cc
          speech/decoder/confidence/classifier_messages_test.cc
          speech/decoder2/fst_search_params_messages_test.cc
  DEPS speech_messages
  LIBS protobuf::libprotobuf absl::strings)

# The phone set alone: its variants against the engine's forms (read as
# descriptors of the engine set's files, compiled in as wire bytes).
speech_test(speech_phone_messages_test
  SOURCES speech/vesko3/api/phone_messages_test.cc
          speech/vesko3/lstm/rnnt_messages_test.cc
  DEPS speech_messages_phone
  LIBS protobuf::libprotobuf absl::strings
  FLAVOUR phone)
