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
