// Writes the FST files the Java tests load into the directory given as the
// only argument (created when missing): one file per FST type of the generic
// reader (<type>.fst), the same small FST as an mmap file (small.mmap) and
// an empty "vector" FST (empty.fst).
#include <filesystem>
#include <iostream>
#include <system_error>

#include "speech/vesko3/fst/mmap_fst.h"
#include "speech/vesko3/fst/testing/fst_test_files.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " DIR\n";
    return 2;
  }
  const std::string dir = argv[1];
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (fst_testing::WriteTypedFiles(dir).empty()) {
    std::cerr << "cannot write the typed FST files in " << dir << "\n";
    return 1;
  }
  std::string image;
  nlp_fst::StdMMapFst::SerializeMirrordata(fst_testing::SmallAcceptor(), &image);
  if (!fst_testing::WriteFile(dir + "/small.mmap", image) ||
      !nlp_fst::StdVectorFst().Write(dir + "/empty.fst")) {
    std::cerr << "cannot write in " << dir << "\n";
    return 1;
  }
  return 0;
}
