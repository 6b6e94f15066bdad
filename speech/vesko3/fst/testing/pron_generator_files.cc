/*
 * Produces a tiny matched set of pronunciation model files. The FSTs are single-state loops that
 * map one byte at a time, PhoneTable fixes the phone numbers that both LetterToPhoneFst and the
 * trie keys use, and WriteModelFiles puts the results into one directory.
 */
#include "speech/vesko3/fst/testing/pron_generator_files.h"

#include <memory>
#include <utility>

#include "speech/portable/fst/compact/low_order_compactor.h"
#include "speech/portable/marisa/marisa_trie.h"
#include "speech/vesko3/fst/testing/fst_test_files.h"

namespace pron_testing {

using nlp_fst::StdArc;
using nlp_fst::StdVectorFst;

namespace {

// The one state is both start and final, so loops added to it accept words of any length, the
// empty one included.
StdVectorFst OneState() {
  StdVectorFst fst;
  fst.SetStart(fst.AddState());
  fst.SetFinal(0, StdArc::Weight::One());
  return fst;
}

}  // namespace

nlp_fst::SymbolTable PhoneTable() {
  nlp_fst::SymbolTable phones("phones");
  // AddSymbol numbers the names from 0 in this order, so the epsilon name has to come first: label
  // 0 is epsilon in OpenFst.
  for (const char* name : {"<eps>", "k", "ae", "t", "s", "d", "aa", "g", "ah"}) {
    phones.AddSymbol(name);
  }
  return phones;
}

StdVectorFst LetterToPhoneFst() {
  StdVectorFst fst = OneState();
  // The numbers are positions in PhoneTable and must follow any change there; cat becomes 1 2 3.
  const std::vector<std::pair<char, int>> map = {{'c', 1}, {'a', 2}, {'t', 3}, {'s', 4},
                                                 {'d', 5}, {'o', 6}, {'g', 7}, {'h', 0}};
  for (const auto& [letter, phone] : map) {
    fst.AddArc(0, StdArc(static_cast<unsigned char>(letter), phone, 0, 0));
  }
  const nlp_fst::SymbolTable phones = PhoneTable();
  fst.SetOutputSymbols(&phones);
  // The map is not in byte order, and matching on input labels needs sorted arcs.
  nlp_fst::ArcSort(&fst, nlp_fst::ILabelCompare<StdArc>());
  return fst;
}

StdVectorFst LowerCaseFst() {
  StdVectorFst fst = OneState();
  // Starts at 1 because label 0 would be epsilon.
  for (int byte = 1; byte <= 254; ++byte) {
    const int out = byte >= 'A' && byte <= 'Z' ? byte - 'A' + 'a' : byte;
    fst.AddArc(0, StdArc(byte, out, 0, 0));
  }
  return fst;
}

StdVectorFst LettersOnlyFst() {
  StdVectorFst fst = OneState();
  for (int byte = 'a'; byte <= 'z'; ++byte) fst.AddArc(0, StdArc(byte, byte, 0, 0));
  return fst;
}

std::string TextDictionary() {
  return "cat k ae t\ncat k aa t\ncat k ah t\ndog d aa g\ncat1 k ae t\n";
}

// Each label must fit in one byte; cat with 1, 2, 3 gives 7 bytes, the last three being the
// labels.
std::string TrieKey(const std::string& word, const std::vector<int>& phones) {
  std::string key = word + " ";
  for (const int phone : phones) key.push_back(static_cast<char>(phone));
  return key;
}

std::string TrieBytes(const std::vector<std::string>& keys) {
  std::unique_ptr<speech::MarisaTrie> trie = speech::MarisaTrie::Build(keys);
  std::string bytes;
  if (trie == nullptr || !trie->WriteToString(&bytes)) return "";
  return bytes;
}

std::vector<std::string> TrieKeys() {
  return {TrieKey("cat", {1, 2, 3}), TrieKey("cats", {1, 2, 3, 4}),
          TrieKey("tag", {3, 2, 7})};
}

bool WriteFst(const StdVectorFst& fst, Storage storage, const std::string& path) {
  switch (storage) {
    case Storage::kVector:
      return fst.Write(path);
    case Storage::kCompact1102: {
      nlp_fst::StdLowOrderCompactFst1102 compact(fst);
      // The constructor returns no status; a failed conversion shows as kError, so that is checked
      // before writing.
      return !compact.Properties(nlp_fst::kError, false) && compact.Write(path);
    }
    case Storage::kCompact1124: {
      nlp_fst::StdLowOrderCompactFst1124 compact(fst);
      return !compact.Properties(nlp_fst::kError, false) && compact.Write(path);
    }
  }
  return false;
}

// Stops at the first failure, leaving earlier files in place. The storage choice affects just the
// three FSTs.
bool WriteModelFiles(const std::string& dir, Storage storage) {
  return WriteFst(LowerCaseFst(), storage, dir + "/lower.fst") &&
         WriteFst(LettersOnlyFst(), storage, dir + "/letters_only.fst") &&
         WriteFst(LetterToPhoneFst(), storage, dir + "/l2p.fst") &&
         fst_testing::WriteFile(dir + "/dict.txt", TextDictionary()) &&
         fst_testing::WriteFile(dir + "/dict.trie", TrieBytes(TrieKeys()));
}

}  // namespace pron_testing
