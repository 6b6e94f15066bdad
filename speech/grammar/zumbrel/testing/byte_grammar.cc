/*
 * Assembles small FSTs arc by arc from chained calls and packs finished ones into STTable
 * archives. Paths share only the start state: each arc leads to a fresh state, Or() closes the
 * path and returns to the start, and Build() closes the last one and hands out a copy. FarBytes
 * writes the archive to a temporary file, reads it back and removes it.
 */
#include "speech/grammar/zumbrel/testing/byte_grammar.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "base/logging.h"
#include "base/testing/temp_dir.h"
#include "speech/portable/fst/nlp_far.h"

namespace speech {
namespace zumbrel {
namespace testing {

ByteGrammarBuilder::ByteGrammarBuilder() {
  fst_.SetStart(fst_.AddState());
  current_ = fst_.Start();
}

ByteGrammarBuilder& ByteGrammarBuilder::Arc(int ilabel, int olabel, float weight) {
  const int next = fst_.AddState();
  fst_.AddArc(current_, nlp_fst::StdArc(ilabel, olabel, weight, next));
  current_ = next;
  return *this;
}

ByteGrammarBuilder& ByteGrammarBuilder::Text(std::string_view text) {
  // The unsigned type maps bytes from 0x80 up to labels 128 to 255; a signed char would give
  // negative labels.
  for (unsigned char c : text) Arc(c, c);
  return *this;
}

ByteGrammarBuilder& ByteGrammarBuilder::Input(std::string_view text) {
  for (unsigned char c : text) Arc(c, 0);
  return *this;
}

ByteGrammarBuilder& ByteGrammarBuilder::Output(std::string_view text) {
  for (unsigned char c : text) Arc(0, c);
  return *this;
}

ByteGrammarBuilder& ByteGrammarBuilder::Sigma(bool output_sigma) {
  return Arc(1, output_sigma ? 1 : 0);
}

ByteGrammarBuilder& ByteGrammarBuilder::SigmaLoop(bool output_sigma) {
  // Adds no state. Called first in a path, it puts the loop on the shared start state, where it
  // applies to all paths.
  fst_.AddArc(current_, nlp_fst::StdArc(1, output_sigma ? 1 : 0, 0, current_));
  return *this;
}

ByteGrammarBuilder& ByteGrammarBuilder::Argument(std::string_view tag, std::string_view value) {
  // Without "(" or ":" the search gives npos and substr keeps the whole tag. "NAME(2):who" closes
  // as "</NAME>".
  std::string_view type = tag.substr(0, tag.find_first_of("(:"));
  Output("<").Output(tag).Output(">");
  Text(value);
  return Output("</").Output(type).Output(">");
}

ByteGrammarBuilder& ByteGrammarBuilder::Mark(int label) { return Arc(0, label); }

ByteGrammarBuilder& ByteGrammarBuilder::Cost(float weight) {
  final_cost_ += weight;
  return *this;
}

ByteGrammarBuilder& ByteGrammarBuilder::Or() {
  // If nothing was added since the last Or(), this makes the start state final and the grammar
  // accepts empty input.
  fst_.SetFinal(current_, final_cost_);
  final_cost_ = 0;
  current_ = fst_.Start();
  return *this;
}

nlp_fst::StdVectorFst ByteGrammarBuilder::Build(bool sort) {
  Or();
  nlp_fst::StdVectorFst result = fst_;
  // Composition matches on sorted labels, here the input side.
  if (sort) nlp_fst::ArcSort(&result, nlp_fst::StdILabelCompare());
  return result;
}

bool WriteFarFile(const std::string& path, FarEntries entries) {
  // An STTable archive needs its keys in ascending order.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::unique_ptr<nlp_fst::FarWriter<nlp_fst::StdArc>> writer(
      nlp_fst::FarWriter<nlp_fst::StdArc>::Create(path, nlp_fst::FarType::STTABLE));
  if (writer == nullptr) return false;
  for (const auto& [key, fst] : entries) writer->Add(key, *fst);
  return !writer->Error();
}

std::string MakeTempDir() {
  const std::string dir = testing_support::MakeTempDir("zumbrel");
  CHECK(!dir.empty());
  return dir;
}

std::string FarBytes(FarEntries entries) {
  const std::string dir = MakeTempDir();
  const std::string path = dir + "/archive.far";
  CHECK(WriteFarFile(path, std::move(entries)));
  // The writer was destroyed when WriteFarFile returned, so the file is complete by now.
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  in.close();
  unlink(path.c_str());
  rmdir(dir.c_str());
  return bytes.str();
}

}  // namespace testing
}  // namespace zumbrel
}  // namespace speech
