// Test support: the model files of the dictionary pronunciation generator,
// written by OpenFst and our own writers: normalization and letter-to-phone
// FSTs (as "vector" files or in the two low-order compact types), a text
// dictionary and a trie of packed pronunciations.
#ifndef SPEECH_VESKO3_FST_TESTING_PRON_GENERATOR_FILES_H_
#define SPEECH_VESKO3_FST_TESTING_PRON_GENERATOR_FILES_H_

#include <string>
#include <vector>

#include "speech/portable/fst/nlp_fst.h"

namespace pron_testing {

// The phone table: <eps> 0, k 1, ae 2, t 3, s 4, d 5, aa 6, g 7, ah 8.
nlp_fst::SymbolTable PhoneTable();

// Letters to phones, one state: c k, a ae, t t, s s, d d, o aa, g g; h is
// deleted (epsilon output). Other bytes are not accepted; the empty word is.
// Output symbols: PhoneTable().
nlp_fst::StdVectorFst LetterToPhoneFst();
// A-Z to a-z, every other byte 1-254 to itself.
nlp_fst::StdVectorFst LowerCaseFst();
// Accepts a-z only (each to itself): any other byte rejects the word.
nlp_fst::StdVectorFst LettersOnlyFst();

// "cat": three pronunciations; "dog": one.
std::string TextDictionary();

// The trie key of word and phones: the word, a space, one byte per label.
std::string TrieKey(const std::string& word, const std::vector<int>& phones);
// The serialized trie of keys; empty on failure.
std::string TrieBytes(const std::vector<std::string>& keys);
// cat: k ae t; cats: k ae t s; tag: t ae g.
std::vector<std::string> TrieKeys();

// How an FST file is stored.
enum class Storage { kVector, kCompact1102, kCompact1124 };
// Writes fst to path in storage; false on failure.
bool WriteFst(const nlp_fst::StdVectorFst& fst, Storage storage, const std::string& path);

// Writes the files above into dir: lower.fst, letters_only.fst, l2p.fst (in
// storage), dict.txt and dict.trie. False on failure.
bool WriteModelFiles(const std::string& dir, Storage storage = Storage::kVector);

}  // namespace pron_testing

#endif  // SPEECH_VESKO3_FST_TESTING_PRON_GENERATOR_FILES_H_
