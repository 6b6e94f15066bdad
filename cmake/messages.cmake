# The message library: every .proto file of the engine, compiled by protoc
# into the one component speech_messages. The import root is the source tree,
# so imports read "speech/vesko3/core/params.proto" and the generated headers
# are included as "speech/vesko3/core/params.pb.h" from the build tree.
# A file that later components add goes into this list.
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

set(_speech_message_sources "")
foreach(_proto ${SPEECH_MESSAGE_PROTOS})
  string(REGEX REPLACE "\\.proto$" "" _base ${_proto})
  set(_out ${CMAKE_BINARY_DIR}/${_base})
  # The depfile makes a file regenerate when one of its imports changes.
  add_custom_command(
    OUTPUT ${_out}.pb.cc ${_out}.pb.h
    COMMAND protobuf::protoc --cpp_out=${CMAKE_BINARY_DIR}
            -I ${CMAKE_SOURCE_DIR} --dependency_out=${_out}.pb.d
            ${CMAKE_SOURCE_DIR}/${_proto}
    DEPENDS ${CMAKE_SOURCE_DIR}/${_proto} protobuf::protoc
    DEPFILE ${_out}.pb.d
    COMMENT "Generating messages of ${_proto}"
    VERBATIM)
  list(APPEND _speech_message_sources ${_out}.pb.cc)
endforeach()

speech_component(speech_messages
  SOURCES ${_speech_message_sources}
          speech/vesko3/pipeline/stream_params.cc
  LIBS protobuf::libprotobuf absl::span)
# Generated headers are read as system headers: their own use of deprecated
# enum values would otherwise warn in every file that includes them.
target_include_directories(speech_messages SYSTEM PUBLIC ${CMAKE_BINARY_DIR})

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
  DEPS speech_messages
  LIBS protobuf::libprotobuf absl::strings)
