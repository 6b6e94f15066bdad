/*
 * Finds a word's pronunciations in stages: the word is normalized, looked up in a text dictionary
 * or a trie, and passed to a chain of G2P FSTs if the dictionary has nothing. The first source
 * with an answer ends the search. Init loads all of this into a local Impl and installs it only at
 * the end, so GetProns sees either a complete set or none. CreatePronGenerator resolves the
 * configured file names against the search directories before it calls Init, and the resource
 * builder registers that function.
 */
#include "speech/vesko3/fst/pron_generator.h"

#include <fstream>
#include <utility>

#include "file/file.h"
#include "speech/common/error_code.h"
#include "speech/portable/core/path.h"
#include "speech/portable/fst/decoder_graph/pron_dict.h"
#include "speech/portable/fst/fst_image_check.h"
#include "speech/portable/fst/nlp_fst.h"
#include "speech/portable/g2p/label_util.h"
#include "speech/portable/g2p/std_g2p.h"
#include "speech/portable/marisa/marisa_trie.h"
#include "speech/vesko3/fst/pron_generator_params.pb.h"
#include "speech/vesko3/fst/pron_normalizer.h"

namespace vesko {

// Several members point into others: the cascade into normalization_fsts_, phone_symbols_ into the
// last of g2p_fsts_, and g2p_ is set up with both label utilities. Members are destroyed in
// reverse order, so g2p_ goes before what it was given; keep the declarations in this order.
class PronGenerator::Impl {
 public:
  std::vector<std::unique_ptr<nlp_fst::StdFst>> normalization_fsts_;
  std::vector<const nlp_fst::StdFst*> normalization_cascade_;
  std::unique_ptr<speech::PronDict> dictionary_;
  std::unique_ptr<speech::MarisaTrie> trie_;
  const nlp_fst::SymbolTable* phone_symbols_ = nullptr;  // owned by the last G2P FST
  std::vector<std::unique_ptr<nlp_fst::StdFst>> g2p_fsts_;
  speech::ByteLabelUtil byte_label_util_;
  std::unique_ptr<speech::SymbolLabelUtil> phone_label_util_;
  speech::StdG2P g2p_;

  // kNone lets the search go on to the G2P FSTs, while kBroken ends it, so a mismatched trie is
  // not hidden behind a guessed pronunciation.
  enum class TrieAnswer { kFound, kNone, kBroken };
  // The trie's pronunciations of word into prons. kBroken (prons empty,
  // after an ERROR naming the word) when a byte names no phone.
  TrieAnswer LookupTrie(const std::string& word, std::vector<std::string>* prons) const;
};

namespace {

// Reads an FST of any registered type; FILE_READ_ERROR "<what>" + path.
Res ReadFst(const std::string& path, const char* what,
            std::vector<std::unique_ptr<nlp_fst::StdFst>>* fsts) {
  // A FIFO or a device in place of the file could block or never end.
  if (!file::IsRegularFile(path).ok()) return Res(FILE_READ_ERROR, what + path);
  // OpenFst's readers allocate what the file's counts ask for.
  std::ifstream in(path, std::ios::in | std::ios::binary);
  std::unique_ptr<nlp_fst::StdFst> fst;
  // The check and the read share one stream, so the check has to leave it where the reader expects
  // the header. A file that does not open, has counts that do not fit or cannot be parsed leaves
  // fst null and gets the same error below.
  if (in && speech::internal::FstCountsFit(in)) {
    fst.reset(nlp_fst::StdFst::Read(in, nlp_fst::FstReadOptions(path)));
  }
  if (fst == nullptr) return Res(FILE_READ_ERROR, what + path);
  fsts->push_back(std::move(fst));
  return Res();
}

}  // namespace

PronGenerator::Impl::TrieAnswer PronGenerator::Impl::LookupTrie(
    const std::string& word, std::vector<std::string>* prons) const {
  // The space ends the word: searching for "cat " cannot match the keys of "cats". What follows it
  // in a key is one byte per phone.
  const std::string prefix = word + " ";
  std::vector<uint32_t> ids;
  std::vector<std::string> keys;
  if (trie_->PredictiveSearch(prefix, &ids, &keys) == 0) return TrieAnswer::kNone;
  for (const std::string& key : keys) {
    std::string pron;
    for (size_t i = prefix.size(); i < key.size(); ++i) {
      // Without the cast, a byte of 200 would become -56 where char is signed, and its phone would
      // not be found.
      const int64_t label = static_cast<unsigned char>(key[i]);
      const std::string phone = phone_symbols_->Find(label);
      if (phone.empty()) {
        LOG(ERROR) << "Trie pronunciation of '" << word << "' has phone label " << label
                   << ", which the phone table lacks";
        // Drops pronunciations already decoded from earlier keys, so the caller never sees part of
        // an answer.
        prons->clear();
        return TrieAnswer::kBroken;
      }
      if (!pron.empty()) pron.push_back(' ');
      pron.append(phone);
    }
    prons->push_back(std::move(pron));
  }
  return TrieAnswer::kFound;
}

PronGenerator::PronGenerator() = default;
// Defined here, where Impl is complete, because destroying the pointer to it needs the full type.
PronGenerator::~PronGenerator() = default;

Res PronGenerator::Init(const Params& params, const ResourceManager& /*resource_manager*/) {
  // Only a successful Init sets impl_, so a failed one may be tried again, while a second one
  // after success is fatal.
  CHECK(impl_ == NULL) << "PronGenerator already initialized";
  const PronGeneratorParams& p = params.GetExtension(PronGeneratorParams::id);
  if (p.version() != 0) {
    return Res(INITIALIZATION_ERROR,
               "Unknown PronGeneratorParams version: " + std::to_string(p.version()));
  }
  // Every early return below discards this local object and leaves the generator uninitialized.
  auto impl = std::make_unique<Impl>();
  for (const std::string& name : p.normalization_fst_filename()) {
    RETURN_IF_ERROR(ReadFst(name, "Could not read normalization FST: ",
                            &impl->normalization_fsts_));
  }
  if (p.has_dictionary_filename()) {
    switch (p.dictionary_kind()) {
      case PronGeneratorParams::TEXT:
        impl->dictionary_ = std::make_unique<speech::PronDict>();
        RETURN_IF_ERROR(impl->dictionary_->ReadFromFile(p.dictionary_filename()));
        break;
      case PronGeneratorParams::TRIE: {
        std::string bytes;
        if (!file::GetContents(p.dictionary_filename(), &bytes, file::Defaults()).ok()) {
          return Res(FILE_READ_ERROR, "Could not read trie: " + p.dictionary_filename());
        }
        impl->trie_ = speech::MarisaTrie::ReadFromStream(bytes);
        if (impl->trie_ == nullptr) return Res(INITIALIZATION_ERROR, "Error creating trie");
        break;
      }
      default:
        return Res(INITIALIZATION_ERROR,
                   "Unknown dictionary kind: " + std::to_string(p.dictionary_kind()));
    }
  }
  for (const std::string& name : p.g2p_fst_filename()) {
    RETURN_IF_ERROR(ReadFst(name, "Could not read G2P FST: ", &impl->g2p_fsts_));
  }
  // The L2P FST joins the end of the same chain, so when present its output symbols become the
  // phone table.
  if (p.has_l2p_fst_filename()) {
    RETURN_IF_ERROR(ReadFst(p.l2p_fst_filename(), "Could not read L2P FST: ", &impl->g2p_fsts_));
  }
  // May still be null afterwards, if the last FST carries no output symbols. A text dictionary
  // works without the table, as its entries already hold pronunciation text.
  if (!impl->g2p_fsts_.empty()) impl->phone_symbols_ = impl->g2p_fsts_.back()->OutputSymbols();
  // Trie bytes are phone labels: without the table they cannot be decoded.
  if (impl->trie_ != nullptr && impl->phone_symbols_ == nullptr) {
    return Res(INITIALIZATION_ERROR,
               impl->g2p_fsts_.empty()
                   ? "Trie dictionary needs a phone table: no G2P FST given"
                   : "Trie dictionary needs a phone table: the last G2P FST has no "
                     "output symbols");
  }
  // The pointers stay valid when impl is moved into impl_ below, since the FSTs are separate heap
  // objects. The cascade keeps the order of the configured names.
  for (const auto& fst : impl->normalization_fsts_) {
    impl->normalization_cascade_.push_back(fst.get());
  }
  // The separator is the one LookupTrie puts between phones, so both sources write pronunciations
  // alike.
  impl->phone_label_util_ =
      std::make_unique<speech::SymbolLabelUtil>(impl->phone_symbols_, " ");
  impl->g2p_.set_ilabel_util(&impl->byte_label_util_);
  impl->g2p_.set_olabel_util(impl->phone_label_util_.get());
  // Added in file order, which puts the FST that supplied the phone table last.
  for (const auto& fst : impl->g2p_fsts_) impl->g2p_.AddFst(*fst);
  impl_ = std::move(impl);
  return Res();
}

Res PronGenerator::GetProns(const std::string& word, std::vector<std::string>* prons) const {
  CHECK(impl_ != nullptr) << "PronGenerator used before a successful Init";
  prons->clear();
  std::string normalized;
  // A word that cannot be normalized has no form to look up, so no source is tried.
  if (!NormalizeWord(impl_->normalization_cascade_, word, &normalized)) {
    return Res(NO_PRONUNCIATIONS_FOUND);
  }
  if (impl_->dictionary_ != nullptr) {
    for (const auto& pron : impl_->dictionary_->GetProns(normalized)) {
      prons->push_back(pron.text);
    }
    // An empty result counts as a miss, not as an answer, and falls through to the G2P FSTs.
    if (!prons->empty()) return Res();
  }
  if (impl_->trie_ != nullptr) {
    switch (impl_->LookupTrie(normalized, prons)) {
      case Impl::TrieAnswer::kFound:
        return Res();
      case Impl::TrieAnswer::kBroken:
        // The trie and the phone table do not belong together.
        return Res(NO_PRONUNCIATIONS_FOUND);
      case Impl::TrieAnswer::kNone:
        break;
    }
  }
  if (!impl_->g2p_fsts_.empty()) {
    if (impl_->g2p_.Lookup(normalized, prons)) return Res();
    // Whatever a failed lookup may have left is removed, so this error comes with an empty list.
    prons->clear();
  }
  return Res(NO_PRONUNCIATIONS_FOUND);
}

Res CreatePronGenerator(const Params& params, const Dirs& dirs,
                        const ResourceManager& manager, PronGenerator** out) {
  if (!params.HasExtension(PronGeneratorParams::id)) {
    return Res(INITIALIZATION_ERROR, "Invalid params - does not contain PronGeneratorParams");
  }
  // params is const and the names are about to be replaced by resolved paths, so the work is done
  // on a copy.
  Params resolved = params;
  PronGeneratorParams* p = resolved.MutableExtension(PronGeneratorParams::id);
  std::string path;
  if (p->has_dictionary_filename()) {
    RETURN_IF_ERROR(FindFileOnPath(p->dictionary_filename(), dirs, &path));
    p->set_dictionary_filename(path);
  }
  if (p->has_l2p_fst_filename()) {
    RETURN_IF_ERROR(FindFileOnPath(p->l2p_fst_filename(), dirs, &path));
    p->set_l2p_fst_filename(path);
  }
  // The loop variable is a reference, so assigning to it rewrites the name inside the message.
  for (std::string& name : *p->mutable_normalization_fst_filename()) {
    RETURN_IF_ERROR(FindFileOnPath(name, dirs, &path));
    name = path;
  }
  for (std::string& name : *p->mutable_g2p_fst_filename()) {
    RETURN_IF_ERROR(FindFileOnPath(name, dirs, &path));
    name = path;
  }
  // Owned here until release() hands the generator to the caller. On any error it is destroyed and
  // *out is not written.
  auto generator = std::make_unique<PronGenerator>();
  const Res init = generator->Init(resolved, manager);
  if (init.IsError()) {
    // The code stays INITIALIZATION_ERROR; the message says what failed.
    return Res(INITIALIZATION_ERROR,
               std::string("Error in initializing PronGenerator: ") +
                   (*init.Message() != '\0' ? std::string(init.Message())
                                             : speech::ErrorCodeTable::CodeToString(init.code())));
  }
  *out = generator.release();
  return Res();
}

PronGeneratorResourceBuilder::PronGeneratorResourceBuilder()
    : ResourceBuilderBase("PronGenerator",
                          DependentFactory<PronGenerator>(&CreatePronGenerator)) {}

}  // namespace vesko
