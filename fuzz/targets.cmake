# The fuzz targets: one speech_fuzzer line per family of readers of outside
# bytes (see CMakeLists.txt for the arguments). A new reader adds its line:
#
#   speech_fuzzer(foo FUZZER path/fuzz/foo_fuzzer.cc SEEDS path/fuzz/foo_seeds.cc DEPS foo_component)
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
  DEPS vesko_fst_resources vesko_mmap_fst
  SEED_DEPS vesko_fst_testing)

# Compose-replace containers and constant accumulator data.
speech_fuzzer(compose_replace
  FUZZER speech/fst/prewalk/fuzz/compose_replace_fuzzer.cc
  SEEDS speech/fst/prewalk/fuzz/compose_replace_seeds.cc
  DEPS vesko_fst_resources fst_compose_replace fst_const_accumulator_data
  SEED_DEPS fst_compose_replace_testing)

# LM-adjust FSTs, the LOUDS LMs and the n-gram FST read by type.
speech_fuzzer(lm
  FUZZER speech/fst/lmutil/fuzz/lm_fuzzer.cc
  SEEDS speech/fst/lmutil/fuzz/lm_seeds.cc
  DEPS vesko_fst_resources vesko_loudslm_resources fst_lmutil
  SEED_DEPS vesko_loudslm_testing)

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

# The tools' WAV readers.
speech_fuzzer(wav
  FUZZER tools/fuzz/wav_fuzzer.cc
  SOURCES tools/wav_file.cc
  SEEDS tools/fuzz/wav_seeds.cc
  SEED_SOURCES tools/wav_file.cc
  DEPS base speech_common)
