# The audio front end: the audio input, every front-end stream a pipeline
# definition can name, and the resources those streams look up (parameter
# resources, linear transforms, label sets). The engine library links all of
# it, and frontend_features (tools/) links exactly this list, so that it runs
# any front end a recognizer runs; a new front-end component goes here.
set(SPEECH_FRONTEND_COMPONENTS vesko_frontend_base vesko_pipeline_streams vesko_codecs
    vesko_pipeline)
list(APPEND SPEECH_FRONTEND_COMPONENTS portable_fft vesko_frontend vesko_mfcc vesko_plp)
list(APPEND SPEECH_FRONTEND_COMPONENTS vesko_feature_norm vesko_endpointer vesko_segmenter)
list(APPEND SPEECH_FRONTEND_COMPONENTS vesko_frontend_routing vesko_decision_streams)
list(APPEND SPEECH_FRONTEND_COMPONENTS vesko_resource vesko_resources_extra vesko_label_set
     vesko_model_resources)

# libspeech_engine_jni: the speech engine, loaded by Java.
set(SPEECH_ENGINE_COMPONENTS base speech_common file_helpers vesko_core portable_core mirrordata speech_messages)
list(APPEND SPEECH_ENGINE_COMPONENTS ${SPEECH_FRONTEND_COMPONENTS})
list(APPEND SPEECH_ENGINE_COMPONENTS vesko_logs vesko_tracer)
list(APPEND SPEECH_ENGINE_COMPONENTS decoder_alignment vesko_result_checks vesko_result_merger vesko_log_creation)

list(APPEND SPEECH_ENGINE_COMPONENTS decoder_score_cache)
list(APPEND SPEECH_ENGINE_COMPONENTS vesko_audio_event_stream vesko_eavesdropper)

list(APPEND SPEECH_ENGINE_COMPONENTS vesko_frame_buffer)
list(APPEND SPEECH_ENGINE_COMPONENTS vesko_api)
list(APPEND SPEECH_ENGINE_COMPONENTS logistic_runtime decoder_confidence_classifiers vesko_classifiers)
list(APPEND SPEECH_ENGINE_COMPONENTS vesko_runtime_normalizer hotword_normalizer vesko_preamble_util vesko_preamble_params)
list(APPEND SPEECH_ENGINE_COMPONENTS decoder_stabilizer vesko_decoder_params_resource)
list(APPEND SPEECH_ENGINE_COMPONENTS fst_prewalk)
list(APPEND SPEECH_ENGINE_COMPONENTS vesko_symbol_table_resources)
list(APPEND SPEECH_ENGINE_COMPONENTS portable_fst_lattice decoder2_search_structures decoder2_backtrace)
list(APPEND SPEECH_ENGINE_COMPONENTS decoder2_inspectors decoder2_search_result)
list(APPEND SPEECH_ENGINE_COMPONENTS vesko_mmap_fst vesko_fst_resources fst_lmutil)
list(APPEND SPEECH_ENGINE_COMPONENTS fst_compact_lm)
list(APPEND SPEECH_ENGINE_COMPONENTS vesko_acoustic_model portable_math)
list(APPEND SPEECH_ENGINE_COMPONENTS portable_class_tags vesko_text_normalizers)
list(APPEND SPEECH_ENGINE_COMPONENTS decoder2_rescoring vesko_rescoring_lms decoder2_lattice_backtraces)
list(APPEND SPEECH_ENGINE_COMPONENTS portable_fst_detailed_lattice portable_fst_arc_map_matcher
     portable_fst_lm_phi_matcher vesko_fst_rescoring_lm vesko_fst_lm_resources)
list(APPEND SPEECH_ENGINE_COMPONENTS decoder2_fst_search vesko_decoder_graph_builder)
list(APPEND SPEECH_ENGINE_COMPONENTS vesko_acoustic_model_resources vesko_gmm_score_cache)
list(APPEND SPEECH_ENGINE_COMPONENTS vesko_multi_stream_score_cache vesko_score_cache_factory)
list(APPEND SPEECH_ENGINE_COMPONENTS portable_fst_link_posterior decoder_word_conf_features vesko_confidence)
list(APPEND SPEECH_ENGINE_COMPONENTS vesko_rescoring_lm_factory)
# The n-gram twiddler (TWIDDLER_LM and its session resources).
list(APPEND SPEECH_ENGINE_COMPONENTS vesko_twiddler)
# FastConnectFst and the FST text transformer over rule archives.
list(APPEND SPEECH_ENGINE_COMPONENTS vesko_fast_connect_fst vesko_fst_text_transformer)
list(APPEND SPEECH_ENGINE_COMPONENTS vesko_loudslm_resources)
list(APPEND SPEECH_ENGINE_COMPONENTS vesko_scoring_streams vesko_classify_stream)
list(APPEND SPEECH_ENGINE_COMPONENTS fst_const_accumulator_data fst_compose_replace)
# The relabeled acceptor compact FST (both libraries).
list(APPEND SPEECH_ENGINE_COMPONENTS fst_compact_relabeled_acceptor)
# The stored prewalk compositions (both libraries).
list(APPEND SPEECH_ENGINE_COMPONENTS fst_compose_io)
list(APPEND SPEECH_ENGINE_COMPONENTS portable_fst_union_symbol_table vesko_dynamic_decoder_graph)
list(APPEND SPEECH_ENGINE_COMPONENTS vesko_decoder_base vesko_compose_replace_state_mapper vesko_fst_decoder)
list(APPEND SPEECH_ENGINE_COMPONENTS vesko_vocabulary_resources portable_fst_hlm_compiler vesko_hlm_resource)
list(APPEND SPEECH_ENGINE_COMPONENTS vesko_perf_inspector vesko_event_streams vesko_decoder_stream)
list(APPEND SPEECH_ENGINE_COMPONENTS vesko_decoder_endpointer_logic vesko_decoder_endpointer_readers
     vesko_decoder_endpointer_stream)
list(APPEND SPEECH_ENGINE_COMPONENTS aurl_musdet aurl_musdet_jni aurl_music_weights)
list(APPEND SPEECH_ENGINE_COMPONENTS alternates_generators alternates_util)
list(APPEND SPEECH_ENGINE_COMPONENTS vesko_post_processing_streams)
list(APPEND SPEECH_ENGINE_COMPONENTS vesko_normalized_nbest vesko_incremental_norm)
list(APPEND SPEECH_ENGINE_COMPONENTS vesko_context vesko_dynamic_class_model)
list(APPEND SPEECH_ENGINE_COMPONENTS vesko_context_compiler)
list(APPEND SPEECH_ENGINE_COMPONENTS vesko_dnn vesko_matrix_cores vesko_neural_net vesko_nn_score_cache)
# The older build of the kefo engine (configuration version 2) and the
# loading of its configurations for the neural-network resource.
list(APPEND SPEECH_ENGINE_COMPONENTS kefo_config_v2 kefo_inference_engine_v2
     vesko_lstm_config_loading)
# The kefo kernels (both builds alike) and the older build's layers.
list(APPEND SPEECH_ENGINE_COMPONENTS kefo_utils kefo_layers_v2 kefo_runner_v2)
# The LSTM compute stream and its resources, on the older kefo build.
list(APPEND SPEECH_ENGINE_COMPONENTS vesko_lstm)
# The neural pronunciation generator, on the same kefo build.
list(APPEND SPEECH_ENGINE_COMPONENTS vesko_lstm_pron_generator)
# The ABNF grammar compiler (its closure brings the parser and the SRGS tree).
list(APPEND SPEECH_ENGINE_COMPONENTS grammar_compiler)
list(APPEND SPEECH_ENGINE_COMPONENTS fst_low_order_compact vesko_pron_generator vesko_pron_cache
     vesko_pron_override vesko_back_arcs)
# The grammar compiler: CLG construction and the grammar decoder graph.
list(APPEND SPEECH_ENGINE_COMPONENTS vesko_decoder_graph_compiler vesko_grammar_decoder_graph)
list(APPEND SPEECH_ENGINE_COMPONENTS zumbrel_grammar zumbrel_action zumbrel_validators zumbrel_decoder
     zumbrel_tagger zumbrel_languages zumbrel_annotations zumbrel_trovelin)
# The packed-label and quantized compact FSTs and their look-ahead FST.
list(APPEND SPEECH_ENGINE_COMPONENTS fst_packed_compact fst_compose_replace_compact)

add_library(speech_engine_jni SHARED $<TARGET_OBJECTS:vesko_jni>)
# The grammar compiler's Java entry points use the JNI binding's helpers, so
# they sit beside its objects (its components are in the list above).
target_sources(speech_engine_jni PRIVATE $<TARGET_OBJECTS:vesko_grammar_compiler_jni>)
# The context compiler's JNI exports are the engine library's alone; like
# vesko_jni they use the JNI helpers that only the libraries link.
target_sources(speech_engine_jni PRIVATE $<TARGET_OBJECTS:vesko_context_compiler_jni>)
# The tagger's JNI exports and Java-backed validators, engine library only.
target_sources(speech_engine_jni PRIVATE $<TARGET_OBJECTS:zumbrel_tagger_jni>)
speech_link_components(speech_engine_jni ${SPEECH_ENGINE_COMPONENTS})
# Export only the JNI entry points.
target_link_options(speech_engine_jni PRIVATE -Wl,--no-undefined -Wl,--exclude-libs,ALL
                    -Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/jni_exports.map)
set_property(TARGET speech_engine_jni APPEND PROPERTY LINK_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/jni_exports.map)

# Names the engine library's components register, checked against the
# inventory of classes the engine registers; keep it after the last change to
# SPEECH_ENGINE_COMPONENTS.
speech_test(speech_engine_census_test
  SOURCES speech/vesko3/core/registry_census_test.cc
  DEPS ${SPEECH_ENGINE_COMPONENTS})

# Every stream class of the engine library placed badly in a definition (no
# parameters, no input, bytes for frames, nested utterances) ends its session
# with a status.
speech_test(speech_engine_bare_streams_test
  SOURCES speech/vesko3/pipeline/bare_streams_test.cc
  DEPS ${SPEECH_ENGINE_COMPONENTS})

# libcamtrack_jni: camera box tracking and stability, loaded by Java. Its
# components link the protobuf lite runtime, never the engine's base or the
# full runtime; it has no JNI_OnLoad.
set(CAMTRACK_COMPONENTS camtrack_base camtrack_thread camtrack_messages vurn_core
    camtrack_cv_wrapper camtrack_util camtrack_motion_models camtrack_region_flow
    camtrack_motion_estimation camtrack_tone camtrack_region_flow_computation)
list(APPEND CAMTRACK_COMPONENTS camtrack_flow_packager camtrack_tracking)
list(APPEND CAMTRACK_COMPONENTS camtrack_streaming_buffer camtrack_motion_saliency)
list(APPEND CAMTRACK_COMPONENTS camtrack_motion_analysis)
list(APPEND CAMTRACK_COMPONENTS vurn_actors vurn_behaviors vurn_components)

add_library(camtrack_jni SHARED
            ${CMAKE_SOURCE_DIR}/research/ar/vurn/components/camera_tracking_jni.cc)
speech_link_components(camtrack_jni ${CAMTRACK_COMPONENTS})
target_include_directories(camtrack_jni PRIVATE ${JNI_INCLUDE_DIRS})
# Export only the JNI entry points of the camera classes.
target_link_options(camtrack_jni PRIVATE -Wl,--no-undefined -Wl,--exclude-libs,ALL
                    -Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/camtrack_exports.map)
set_property(TARGET camtrack_jni APPEND PROPERTY LINK_DEPENDS
             ${CMAKE_SOURCE_DIR}/cmake/camtrack_exports.map)

# libphone_recognizer_jni: the phone recognizer, from the same tree. It links
# the component objects the engine library links where the code is shared,
# its own components beside them, the phone logging back end and the same
# JNI binding. Later components of the phone build go into this list.
set(SPEECH_PHONE_COMPONENTS ${SPEECH_ENGINE_COMPONENTS})
# Components whose classes only the engine library registers (their
# registrations sit in the NAME_engine_only parts, which no phone binary
# links); the closure brings back those whose code the phone library uses.
list(REMOVE_ITEM SPEECH_PHONE_COMPONENTS
     vesko_audio_event_stream vesko_classify_stream vesko_confidence
     vesko_decoder_endpointer_stream vesko_dynamic_decoder_graph vesko_eavesdropper
     vesko_fst_resources vesko_gmm_score_cache vesko_label_set vesko_loudslm_resources
     vesko_model_resources vesko_multi_stream_score_cache vesko_preamble_params
     vesko_rescoring_lm_factory vesko_tracer vesko_symbol_table_resources
     vesko_post_processing_streams vesko_context fst_low_order_compact vesko_pron_generator
     vesko_pron_cache vesko_pron_override vesko_back_arcs vesko_dynamic_class_model
     vesko_context_compiler)
# The grammar compiler is the engine library's alone.
list(REMOVE_ITEM SPEECH_PHONE_COMPONENTS vesko_decoder_graph_compiler vesko_grammar_decoder_graph)
# The hierarchical LM is the engine library's alone.
list(REMOVE_ITEM SPEECH_PHONE_COMPONENTS portable_fst_hlm_compiler vesko_hlm_resource)
# The LM phi matcher serves the n-gram twiddler, and lattice rescoring with
# FST LMs is the engine's; the phone build has neither.
list(REMOVE_ITEM SPEECH_PHONE_COMPONENTS portable_fst_lm_phi_matcher vesko_fst_rescoring_lm
     vesko_fst_lm_resources)
# Nor the n-gram twiddler.
list(REMOVE_ITEM SPEECH_PHONE_COMPONENTS vesko_twiddler vesko_fst_text_transformer)
# The music detector is the engine library's alone.
list(REMOVE_ITEM SPEECH_PHONE_COMPONENTS aurl_musdet aurl_musdet_jni aurl_music_weights)
# Its own forms of the neural-network scoring come with the phone build's
# variants; the engine's are not linked there.
list(REMOVE_ITEM SPEECH_PHONE_COMPONENTS vesko_dnn vesko_matrix_cores vesko_neural_net
     vesko_nn_score_cache)
# The full build of the kefo engine in place of the engine library's older one.
list(REMOVE_ITEM SPEECH_PHONE_COMPONENTS kefo_config_v2 kefo_inference_engine_v2
     vesko_lstm_config_loading)
list(REMOVE_ITEM SPEECH_PHONE_COMPONENTS grammar_compiler)
list(APPEND SPEECH_PHONE_COMPONENTS kefo_config kefo_inference_engine)
list(REMOVE_ITEM SPEECH_PHONE_COMPONENTS kefo_layers_v2 kefo_runner_v2)
list(REMOVE_ITEM SPEECH_PHONE_COMPONENTS vesko_lstm_pron_generator)
# The full build's layers, its runner and its inference log (messages of
# its own).
list(APPEND SPEECH_PHONE_COMPONENTS kefo_layers kefo_runner kefo_inference_log)
# The TensorFlow Lite bridge (its backend absent in this build) and the RNN-T
# decoder parameter messages with their checks, the phone library's alone.
list(APPEND SPEECH_PHONE_COMPONENTS kefo_tflite kefo_rnn_params_messages kefo_rnn_params)
# The RNN-T label model of the dual search with its state space, the dual
# search's options, and the saving of kefo network state.
list(APPEND SPEECH_PHONE_COMPONENTS dual_search_params_messages dual_kefo_rnnt
     vesko_lstm_kefo_util)
# The semantic tagger is the engine library's alone.
list(REMOVE_ITEM SPEECH_PHONE_COMPONENTS zumbrel_grammar zumbrel_action zumbrel_validators zumbrel_decoder
     zumbrel_tagger zumbrel_languages zumbrel_annotations zumbrel_trovelin)
list(REMOVE_ITEM SPEECH_PHONE_COMPONENTS fst_packed_compact fst_compose_replace_compact)
# The phone build normalizes results with an incremental-result component of
# its own; the engine's stream and normalized n-best are not linked there.
list(REMOVE_ITEM SPEECH_PHONE_COMPONENTS vesko_incremental_norm vesko_normalized_nbest)
list(APPEND SPEECH_PHONE_COMPONENTS vesko_incremental_result)
list(APPEND SPEECH_PHONE_COMPONENTS phone_build_info)
# The bit coder, whose gamma table is built and self-tested at load.
list(APPEND SPEECH_PHONE_COMPONENTS util_coding)
# Its time-zone sources, whose factory it exports (cmake/phone_exports.map).
list(APPEND SPEECH_PHONE_COMPONENTS base_time_zone)
# Confidences of its normalized hypotheses from lattice posteriors.
list(APPEND SPEECH_PHONE_COMPONENTS vesko_lattice_posterior_confidence_generator)
# The per-session augmented symbol table and the sigma FST.
list(APPEND SPEECH_PHONE_COMPONENTS vesko_augmented_symbol_table_resource vesko_sigma_fst_resource)
# The RNN-T beam search and its model's two networks.
list(APPEND SPEECH_PHONE_COMPONENTS vesko_lstm_kefo_rnnt vesko_lstm_kefo_beam_search)
# The per-session sub-word to word FSTs.
list(APPEND SPEECH_PHONE_COMPONENTS vesko_subword_to_word_fst_resource)
# The RNN-T encoder stream.
list(APPEND SPEECH_PHONE_COMPONENTS vesko_rnnt_stream)
# The conversion of speech-to-semantics labels.
list(APPEND SPEECH_PHONE_COMPONENTS s2p_label_conversion)
# The FST rescoring LM with failure and rho arcs (rescoring-LM type STD_FST)
# and the influence of rescoring LMs on the dual search's label model.
list(APPEND SPEECH_PHONE_COMPONENTS decoder2_fst_rescoring_lm dual_influence)
# The dual search space with its best-first and label-synchronous expansion.
list(APPEND SPEECH_PHONE_COMPONENTS dual_search)
# Its decoder-graph builder (KEFO_RNN_FST).
list(APPEND SPEECH_PHONE_COMPONENTS dual_kefo_rnn_fst_decoder_graph)
# The search's debugging inspectors (lattice files, frame times, verbose
# lines).
list(APPEND SPEECH_PHONE_COMPONENTS decoder2_debug_inspectors)
# Its own codecs: float and Opus audio, and the stand-in for those it lacks.
list(APPEND SPEECH_PHONE_COMPONENTS vesko_phone_codecs)

# The JNI binding reads variant messages: its phone twin.
add_library(phone_recognizer_jni SHARED $<TARGET_OBJECTS:vesko_jni_phone>)
speech_link_components(phone_recognizer_jni FLAVOUR phone ${SPEECH_PHONE_COMPONENTS})
target_link_options(phone_recognizer_jni PRIVATE -Wl,--no-undefined -Wl,--exclude-libs,ALL
                    -Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/phone_exports.map)
set_property(TARGET phone_recognizer_jni APPEND PROPERTY LINK_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/phone_exports.map)

# Names the phone library's components register, against the classes that
# library registers; keep it after the last change to SPEECH_PHONE_COMPONENTS.
speech_test(phone_registry_census_test
  SOURCES speech/vesko3/core/phone_registry_census_test.cc
  DEPS ${SPEECH_PHONE_COMPONENTS}
  FLAVOUR phone)

# The enum-keyed registrations of the phone library.
speech_test(phone_enum_registries_test
  SOURCES speech/vesko3/decoder/phone_enum_registries_test.cc
  DEPS ${SPEECH_PHONE_COMPONENTS}
  FLAVOUR phone)

# Both deliverables export only the JNI map; the phone library carries its
# build-information record.
if(SPEECH_BUILD_TESTS)
  add_test(NAME speech_engine_jni_exports
           COMMAND ${CMAKE_SOURCE_DIR}/scripts/check_library.sh $<TARGET_FILE:speech_engine_jni>)
  add_test(NAME phone_recognizer_jni_exports
           COMMAND ${CMAKE_SOURCE_DIR}/scripts/check_library.sh $<TARGET_FILE:phone_recognizer_jni>
                   build-secure-info:source-uri)
  # The phone library exports the time library's zone-source factory.
  add_test(NAME phone_recognizer_jni_zone_factory
           COMMAND sh -c "nm -D --defined-only \"$1\" | grep -q 'cctz_extension24zone_info_source_factory'"
                   check $<TARGET_FILE:phone_recognizer_jni>)
  set_tests_properties(speech_engine_jni_exports phone_recognizer_jni_exports
                       phone_recognizer_jni_zone_factory PROPERTIES LABELS unit)
endif()

# The vesko.Params extensions of the phone library against its index.
speech_test(phone_extension_index_test
  SOURCES speech/vesko3/pipeline/phone_extension_index_test.cc
  DEPS ${SPEECH_PHONE_COMPONENTS}
  FLAVOUR phone)
