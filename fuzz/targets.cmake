# The fuzz targets: one speech_fuzzer line per family of readers of outside
# bytes (see CMakeLists.txt for the arguments). A new reader adds its line:
#
#   speech_fuzzer(foo FUZZER path/fuzz/foo_fuzzer.cc SEEDS path/fuzz/foo_seeds.cc DEPS foo_component)
#
# (A reader of the phone library adds FLAVOUR phone: the target then links
# the phone library's forms of its components.)
#
# and gets built by scripts/fuzz.sh, run by "scripts/fuzz.sh SECONDS foo", and
# run for a short time by CTest as the test fuzz_foo (label "fuzz").

# The chunk container, its typed readers, HMM lists, transforms, acoustic models.
speech_fuzzer(data_map
  FUZZER speech/portable/mirrordata/fuzz/data_map_fuzzer.cc
  SEEDS speech/portable/mirrordata/fuzz/data_map_seeds.cc
  SEED_SOURCES speech/portable/mirrordata/fuzz/seed_corpus.cc
  DEPS mirrordata vesko_model_resources vesko_acoustic_model
  SEED_DEPS acoustic_model_testing mirrordata_testing)

# FST images: vector, const and memory-mapped FSTs and FST-set files.
speech_fuzzer(fst_image
  FUZZER speech/vesko3/resource/fuzz/fst_image_fuzzer.cc
  SEEDS speech/vesko3/resource/fuzz/fst_image_seeds.cc
  DEPS vesko_fst_resources vesko_mmap_fst fst_packed_compact fst_compact_relabeled_acceptor
  SEED_DEPS vesko_fst_testing)

# Compose-replace containers and constant accumulator data.
speech_fuzzer(compose_replace
  FUZZER speech/fst/prewalk/fuzz/compose_replace_fuzzer.cc
  SEEDS speech/fst/prewalk/fuzz/compose_replace_seeds.cc
  DEPS vesko_fst_resources fst_compose_replace fst_const_accumulator_data
       fst_compose_replace_compact fst_packed_compact
  SEED_DEPS fst_compose_replace_testing fst_packed_compact_testing)

# Stored compositions of the four prewalk types.
speech_fuzzer(compose_io
  FUZZER speech/fst/prewalk/fuzz/compose_io_fuzzer.cc
  SEEDS speech/fst/prewalk/fuzz/compose_io_seeds.cc
  DEPS vesko_fst_resources fst_compose_io
  SEED_DEPS fst_compose_io_testing)

# LM-adjust FSTs, the LOUDS LMs and the n-gram FST read by type.
speech_fuzzer(lm
  FUZZER speech/fst/lmutil/fuzz/lm_fuzzer.cc
  SEEDS speech/fst/lmutil/fuzz/lm_seeds.cc
  DEPS vesko_fst_resources vesko_loudslm_resources fst_lmutil
  SEED_DEPS vesko_loudslm_testing)

# The compact LM FST, read by type.
speech_fuzzer(compact_lm
  FUZZER speech/portable/fst/compact/fuzz/compact_lm_fuzzer.cc
  SEEDS speech/portable/fst/compact/fuzz/compact_lm_seeds.cc
  DEPS vesko_fst_resources fst_compact_lm)

# Symbol tables: text, binary, memory-mapped and marisa-trie.
speech_fuzzer(symbol_table
  FUZZER speech/vesko3/fst/fuzz/symbol_table_fuzzer.cc
  SEEDS speech/vesko3/fst/fuzz/symbol_table_seeds.cc
  DEPS vesko_symbol_table_resources vesko_resource)

# Pipeline definitions, text and wire format, built up to the Init of every
# stream of the front end, the pipeline streams and the codecs.
speech_fuzzer(pipeline
  FUZZER speech/vesko3/pipeline/fuzz/pipeline_fuzzer.cc
  SEEDS speech/vesko3/pipeline/fuzz/pipeline_seeds.cc
  DEPS vesko_pipeline vesko_pipeline_streams vesko_codecs vesko_frontend_base vesko_tracer
       vesko_logs vesko_frontend vesko_mfcc vesko_plp vesko_endpointer vesko_segmenter
       vesko_frontend_routing vesko_decision_streams vesko_feature_norm vesko_label_set
       vesko_resource vesko_model_resources)

# Encoded audio of the phone recognizer's own codecs, 32-bit float and Opus
# packets, through its audio decoder stream.
speech_fuzzer(audio_codecs
  FLAVOUR phone
  FUZZER speech/vesko3/codecs/fuzz/audio_codecs_fuzzer.cc
  SEEDS speech/vesko3/codecs/fuzz/audio_codecs_seeds.cc
  DEPS vesko_phone_codecs vesko_codecs vesko_frontend_base)

# Pipeline definitions as the phone recognizer builds them: its forms of the
# front end, the codecs, the LSTM and RNN-T encoder streams and the network,
# prior and mean/deviation resources.
speech_fuzzer(pipeline_phone
  FLAVOUR phone
  FUZZER speech/vesko3/pipeline/fuzz/pipeline_fuzzer.cc
  SEEDS speech/vesko3/pipeline/fuzz/phone_pipeline_seeds.cc
  DEPS vesko_pipeline vesko_pipeline_streams vesko_codecs vesko_phone_codecs vesko_frontend_base
       vesko_logs vesko_frontend vesko_mfcc vesko_plp vesko_endpointer vesko_segmenter
       vesko_frontend_routing vesko_decision_streams vesko_feature_norm vesko_resource
       vesko_lstm vesko_rnnt_stream)

# The tools' WAV readers.
speech_fuzzer(wav
  FUZZER tools/fuzz/wav_fuzzer.cc
  SOURCES tools/wav_file.cc
  SEEDS tools/fuzz/wav_seeds.cc
  SEED_SOURCES tools/wav_file.cc
  DEPS base speech_common)

# The music classifier's weights file.
speech_fuzzer(music_weights_file
  FUZZER audio/aurl/musdet/fuzz/music_weights_file_fuzzer.cc
  SEEDS audio/aurl/musdet/fuzz/music_weights_file_seeds.cc
  DEPS aurl_music_weights_file
  SEED_DEPS aurl_music_testing)

# ABNF grammars: the scanner and parser alone, and the whole compiler.
speech_fuzzer(abnf_parse
  FUZZER speech/grammar/internal/abnf/fuzz/abnf_parser_fuzzer.cc
  SEEDS speech/grammar/internal/abnf/fuzz/write_abnf_seeds.cc SEED_MAIN
  DEPS abnf_parser grammar_srgs_node
  SEED_DEPS abnf_testing)
speech_fuzzer(abnf
  FUZZER speech/grammar/internal/abnf/fuzz/abnf_fuzzer.cc
  SEEDS speech/grammar/internal/abnf/fuzz/write_abnf_seeds.cc SEED_MAIN
  DEPS grammar_compiler
  SEED_DEPS abnf_testing)
# ABNF grammars compiled into a CLG over small in-memory models.
speech_fuzzer(grammar_decoder_graph
  FUZZER speech/vesko3/fst/fuzz/grammar_decoder_graph_fuzzer.cc
  SEEDS speech/vesko3/fst/fuzz/write_grammar_decoder_graph_seeds.cc SEED_MAIN
  DEPS vesko_grammar_decoder_graph)

# Pronunciation dictionaries, and the lexicon compiler over them.
speech_fuzzer(pron_dict
  FUZZER speech/portable/fst/decoder_graph/fuzz/pron_dict_fuzzer.cc
  SEEDS speech/portable/fst/decoder_graph/fuzz/pron_dict_seeds.cc
  SEED_SOURCES speech/portable/fst/decoder_graph/fuzz/pron_dict_seed_texts.cc
  DEPS fst_pron_dict
  SEED_DEPS fst_decoder_graph_testing)
speech_fuzzer(lexicon_compiler
  FUZZER speech/portable/fst/decoder_graph/fuzz/lexicon_compiler_fuzzer.cc
  SEEDS speech/portable/fst/decoder_graph/fuzz/lexicon_compiler_seeds.cc
  SEED_SOURCES speech/portable/fst/decoder_graph/fuzz/pron_dict_seed_texts.cc
  DEPS fst_lexicon_transducer_compiler
  SEED_DEPS fst_decoder_graph_testing)

# Detailed lattice FSTs of the registered "vector" type.
speech_fuzzer(detailed_lattice_fst
  FUZZER speech/portable/fst/fuzz/detailed_lattice_fst_fuzzer.cc
  SEEDS speech/portable/fst/fuzz/write_detailed_lattice_seeds.cc SEED_MAIN
  DEPS portable_fst_detailed_lattice)

# DNN configurations, matrix-core weight areas and DNN model files.
speech_fuzzer(neural_net_topology
  FUZZER speech/vesko3/dnn/fuzz/neural_net_topology_fuzzer.cc
  DEPS vesko_dnn)
speech_fuzzer(matrix_core
  FUZZER speech/vesko3/dnn/fuzz/matrix_core_fuzzer.cc
  DEPS vesko_matrix_cores)
speech_fuzzer(neural_net
  FUZZER speech/vesko3/dnn/fuzz/neural_net_fuzzer.cc
  SEEDS speech/vesko3/dnn/fuzz/write_neural_net_seeds.cc SEED_MAIN
  DEPS vesko_neural_net
  SEED_DEPS vesko_dnn_testing)

# kefo network configurations, in both builds of the engine.
speech_fuzzer(network_config
  FUZZER speech/kefo/engines/net/fuzz/network_config_fuzzer.cc
  SEEDS speech/kefo/engines/net/fuzz/write_seed_corpus.cc SEED_MAIN
  SEED_SOURCES speech/kefo/engines/net/fuzz/seed_corpus.cc
  DEPS kefo_inference_engine kefo_config
  SEED_DEPS kefo_config_testing)
speech_fuzzer(network_config_v2
  FUZZER speech/kefo/engines/net/fuzz/network_config_fuzzer.cc
  SEEDS speech/kefo/engines/net/fuzz/write_seed_corpus.cc SEED_MAIN
  SEED_SOURCES speech/kefo/engines/net/fuzz/seed_corpus.cc
  DEPS kefo_inference_engine_v2 kefo_config_v2
  SEED_DEPS kefo_config_testing_v2)
# kefo networks loaded and run through the runner entry point.
speech_fuzzer(network_runner
  FUZZER speech/kefo/engines/net/fuzz/network_runner_fuzzer.cc
  SEEDS speech/kefo/engines/net/fuzz/write_runner_seeds.cc SEED_MAIN
  SEED_SOURCES speech/kefo/engines/net/fuzz/runner_seed_corpus.cc
  DEPS kefo_runner kefo_inference_engine kefo_config
  SEED_DEPS kefo_config_testing)
speech_fuzzer(network_runner_v2
  FUZZER speech/kefo/engines/net/fuzz/network_runner_fuzzer.cc
  SEEDS speech/kefo/engines/net/fuzz/write_runner_seeds.cc SEED_MAIN
  SEED_SOURCES speech/kefo/engines/net/fuzz/runner_seed_corpus.cc
  DEPS kefo_runner_v2 kefo_inference_engine_v2 kefo_config_v2
  SEED_DEPS kefo_config_testing_v2)
# TensorFlow Lite model files, through the kefo model loader.
speech_fuzzer(tflite_model
  FUZZER speech/kefo/tflite/fuzz/tflite_model_fuzzer.cc
  SEEDS speech/kefo/tflite/fuzz/tflite_model_seeds.cc
  DEPS kefo_tflite)

# Session parameters with a recognition context, through the "Context"
# session resource.
speech_fuzzer(context_session
  FUZZER speech/vesko3/context/fuzz/context_session_fuzzer.cc
  DEPS vesko_context)

# Recognition contexts compiled by the contacts model into a class FST.
speech_fuzzer(contacts_compile
  FUZZER speech/vesko3/context/fuzz/contacts_compile_fuzzer.cc
  SEEDS speech/vesko3/context/fuzz/contacts_compile_seeds.cc
  DEPS vesko_dynamic_class_model)

# The low-order compact FST types.
speech_fuzzer(low_order_compact_fst
  FUZZER speech/portable/fst/compact/fuzz/low_order_compact_fst_fuzzer.cc
  SEEDS speech/portable/fst/compact/fuzz/write_low_order_compact_seeds.cc SEED_MAIN
  DEPS fst_low_order_compact vesko_core
  SEED_DEPS vesko_pron_generator_testing)

# Pronunciation cache files. (The trie dictionary's target is not run: the
# marisa library allocates whatever size damaged trie bytes claim.)
speech_fuzzer(pron_cache_file
  FUZZER speech/vesko3/fst/fuzz/pron_cache_file_fuzzer.cc
  SEEDS speech/vesko3/fst/fuzz/write_pron_cache_seeds.cc SEED_MAIN
  DEPS vesko_pron_cache vesko_core)

# The tagger's FAR archives of action grammars.
speech_fuzzer(far_stream
  FUZZER speech/grammar/zumbrel/fuzz/far_stream_fuzzer.cc
  SEEDS speech/grammar/zumbrel/fuzz/write_far_stream_seeds.cc SEED_MAIN
  DEPS zumbrel_grammar
  SEED_DEPS zumbrel_testing)

# The tagger's memory-mapped action-frame files, through frames and a tag.
speech_fuzzer(mmap_action_frame
  FUZZER speech/grammar/zumbrel/fuzz/mmap_action_frame_fuzzer.cc
  SEEDS speech/grammar/zumbrel/fuzz/mmap_action_frame_seeds.cc
  DEPS zumbrel_tagger
  SEED_DEPS zumbrel_testing vesko_fst_testing)

# Replies of the date-annotation library and their date payloads.
speech_fuzzer(date_annotation_reply
  FUZZER speech/grammar/zumbrel/api/validators/fuzz/date_annotation_reply_fuzzer.cc
  SEEDS speech/grammar/zumbrel/api/validators/fuzz/date_annotation_reply_seeds.cc
  DEPS zumbrel_trovelin)

# Word-reachability files.
speech_fuzzer(word_reachability
  FUZZER speech/vesko3/decoder/fuzz/word_reachability_fuzzer.cc
  SEEDS speech/vesko3/decoder/fuzz/word_reachability_seeds.cc
  DEPS vesko_vocabulary_resources vesko_resource)

# Twiddler parameters built into the n-gram twiddler session resource and
# walked as its rescoring LM.
speech_fuzzer(ngram_twiddler
  FUZZER speech/vesko3/twiddler/fuzz/ngram_twiddler_fuzzer.cc
  SEEDS speech/vesko3/twiddler/fuzz/ngram_twiddler_seeds.cc
  DEPS vesko_twiddler vesko_resource)

# Rule archives of the FST text transformer, built as its resource.
speech_fuzzer(fst_text_transformer
  FUZZER speech/vesko3/context/fuzz/fst_text_transformer_fuzzer.cc
  SEEDS speech/vesko3/context/fuzz/fst_text_transformer_seeds.cc
  DEPS vesko_fst_text_transformer vesko_resource
  SEED_DEPS vesko_fst_testing)

# Lattices of recognition events, as the incremental normalization stream
# reads them.
speech_fuzzer(incremental_norm_lattice
  FUZZER speech/vesko3/text_norm/fuzz/incremental_norm_lattice_fuzzer.cc
  SEEDS speech/vesko3/text_norm/fuzz/incremental_norm_lattice_seeds.cc
  DEPS vesko_incremental_norm vesko_text_normalizers alternates_generators)

# The same lattices through the phone recognizer's incremental normalization
# (its generator with word confidences and the LM cost without rescoring).
speech_fuzzer(incremental_result_lattice
  FLAVOUR phone
  FUZZER speech/vesko3/text_norm/fuzz/incremental_result_lattice_fuzzer.cc
  SEEDS speech/vesko3/text_norm/fuzz/incremental_norm_lattice_seeds.cc
  DEPS vesko_incremental_result vesko_text_normalizers alternates_generators)

# The LSTM stream's normalisation and prior tables, checked by its Init.
speech_fuzzer(lstm_tables
  FUZZER speech/vesko3/lstm/fuzz/lstm_tables_fuzzer.cc
  SEEDS speech/vesko3/lstm/fuzz/write_lstm_tables_seeds.cc SEED_MAIN
  DEPS vesko_lstm kefo_config_testing_v2
  SEED_DEPS speech_messages)
# The same tables checked by the phone recognizer's form of the stream, over
# a network of the full kefo build.
speech_fuzzer(lstm_tables_phone
  FLAVOUR phone
  FUZZER speech/vesko3/lstm/fuzz/lstm_tables_fuzzer.cc
  SEEDS speech/vesko3/lstm/fuzz/write_lstm_tables_seeds.cc SEED_MAIN
  DEPS vesko_lstm kefo_config_testing
  SEED_DEPS speech_messages)


# Camera frames handed to the camera processor.
speech_fuzzer(camera_frame
  FUZZER research/ar/vurn/components/fuzz/camera_frame_fuzzer.cc
  SEEDS research/ar/vurn/components/fuzz/camera_frame_seeds.cc
  DEPS vurn_components)

# UTF-8 text repaired on entry into UnicodeText.
speech_fuzzer(unicodetext
  FUZZER util/utf8/fuzz/unicodetext_fuzzer.cc
  SEEDS util/utf8/fuzz/unicodetext_seeds.cc
  DEPS util_unicodetext)
