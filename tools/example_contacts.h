// The contacts example: the example recognizer over a per-session graph
// into which each session's contact names are spliced. The names are
// synthetic sounds, not speech: each is two of the example units ("kosa" is
// "ko" then "sa"), and none of them is a vocabulary word.
//
// WriteContactsModels writes into a directory:
//   example_am.bin, example_hmm_list.bin, example_hmm_symbols.txt
//                          the example acoustic model set (example_models.h)
//   contacts_graph.fst     a "compose_replace" FST: the left FST is a
//                          look-ahead lexicon over the units whose outputs are
//                          the four words and one monophone word per unit
//                          ("ko.monophone"); the root is the word loop plus
//                          "bako $CONTACT"; "$CONTACT" is empty
//   unique_prons.fst       each verbal word to itself, its input side in the
//                          lexicon's look-ahead labels
//   verbal_words.txt       the lexicon's output words: the four words and
//                          the monophone words
//   main_words.txt         the root's words: the four words and "$CONTACT"
//   contacts_phones.txt    the phone table: "sil" and the units
//   contacts_dict.txt      every name of two units with its units, for the
//                          dictionary generator
//   example_contacts_recognizer.txt
//                          the recognizer: the contacts model, the "Context"
//                          and "DynamicDecoderGraph" session resources
//   example_contacts_offline.txt
//                          the same recognizer over a class FST and word list
//                          compiled before (kOfflineFstFile, kOfflineSymsFile)
//   bako_kosa_nodi.wav, bako_lesa_runo.wav
//                          the rendered utterances
#ifndef TOOLS_EXAMPLE_CONTACTS_H_
#define TOOLS_EXAMPLE_CONTACTS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "speech/common/status.h"
#include "tools/example_models.h"

namespace vesko {
namespace example_models {

// The sound names of the contacts ("kosa", "nodi", "mudi", "saba").
std::vector<std::string> ContactSoundNames();

// The units of a word spelt as unit names ("kosa": ko, sa), as indices into
// Inventory::units; empty when word is not such a spelling.
std::vector<int32_t> UnitsOfSpelling(const std::string& word);

// Renders the words (vocabulary words or sound names) as their units.
Utterance RenderSpelled(const std::vector<std::string>& words, const RenderOptions& options);

// The rendered utterances written with the model set: file name and words.
struct ContactsUtterance {
  std::string file;
  std::vector<std::string> words;
  uint32_t seed;
};
std::vector<ContactsUtterance> ContactsUtterances();

// The files a context compiler writes for the contacts model
// (CompileToDisk), which example_contacts_offline.txt loads.
inline constexpr char kOfflineFstFile[] = "CONTACT_NAME.fst";
inline constexpr char kOfflineSymsFile[] = "CONTACT_NAME.syms";

std::string ContactsRecognizerPipelineText();
std::string ContactsOfflinePipelineText();

// Writes every file above into dir (which must exist). The acoustic model
// files are copied from acoustic_dir, a directory WriteExampleModels wrote;
// with acoustic_dir empty the model is trained as WriteExampleModels does.
Res WriteContactsModels(const std::string& dir, GeneratorReport* report,
                        const std::string& acoustic_dir = "");

}  // namespace example_models
}  // namespace vesko

#endif  // TOOLS_EXAMPLE_CONTACTS_H_
