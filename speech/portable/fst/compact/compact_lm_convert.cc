// Building a compact LM FST from a back-off n-gram model in OpenGrm's form:
// an acceptor whose back-off arcs carry label 0 and come first, and in which
// every word of the model has an arc at the unigram state.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <unordered_map>
#include <vector>

#include "base/logging.h"
#include "speech/portable/fst/compact/compact_lm_fst.h"

namespace speech {

namespace {

using nlp_fst::StdArc;
using ShortArc = CompactLmFstImpl::ShortArc;
using NGram = CompactLmFstImpl::NGram;

// cost * factor rounded to a byte: above 254 is 254, below 0 (and the NaN
// of a zero cost times an infinite factor) is 0.
uint8_t Quantize(float cost, float factor) {
  const float x = cost * factor;
  if (x > 254) return 254;
  if (!(x >= 0)) return 0;
  return static_cast<uint8_t>(std::floor(x + 0.5f));
}

uint8_t QuantizeWeight(const StdArc::Weight& w, float factor) {
  if (w == StdArc::Weight::Zero()) return CompactLmFstImpl::kZeroByte;
  if (w == StdArc::Weight::One()) return 0;
  return Quantize(w.Value(), factor);
}

// Standard arcs to short arcs: the low 16 bits of the label, the quantized
// cost; final weights stay in place, as Zero when remove_final is set.
class QuantizeAndRemoveFinalMapper {
 public:
  using FromArc = StdArc;
  using ToArc = ShortArc;

  QuantizeAndRemoveFinalMapper(float factor, bool remove_final)
      : factor_(factor), remove_final_(remove_final) {}

  ToArc operator()(const FromArc& arc) const {
    const bool final = arc.nextstate == nlp_fst::kNoStateId;
    const uint8_t weight = final && remove_final_ ? CompactLmFstImpl::kZeroByte
                                                  : QuantizeWeight(arc.weight, factor_);
    const auto label = static_cast<ShortArc::Label>(arc.ilabel & 0xffff);
    return ToArc(label, label, CompactLmWeight(weight), arc.nextstate);
  }
  nlp_fst::MapFinalAction FinalAction() const { return nlp_fst::MAP_NO_SUPERFINAL; }
  nlp_fst::MapSymbolsAction InputSymbolsAction() const { return nlp_fst::MAP_COPY_SYMBOLS; }
  nlp_fst::MapSymbolsAction OutputSymbolsAction() const { return nlp_fst::MAP_COPY_SYMBOLS; }
  // Quantized costs may become One and removed final weights leave no final
  // state, so only the properties that hold whatever the weights are pass.
  uint64 Properties(uint64 props) const {
    return props & nlp_fst::kWeightInvariantProperties &
           ~(nlp_fst::kCoAccessible | nlp_fst::kNotCoAccessible);
  }

 private:
  float factor_;
  bool remove_final_;
};

}  // namespace

CompactLmFstImpl* CompactLmFstImpl::Convert(const nlp_fst::Fst<Arc>& lm) {
  using Weight = Arc::Weight;
  // 1. The unigram state: down the back-off chain from the start. A chain
  // longer than the model has states is a cycle.
  const StateId num_states = nlp_fst::CountStates(lm);
  StateId unigram = lm.Start();
  if (unigram == nlp_fst::kNoStateId) {
    LOG(ERROR) << "CompactLmFst: the model has no start state";
    return nullptr;
  }
  for (StateId steps = 0;; ++steps) {
    nlp_fst::ArcIterator<nlp_fst::Fst<Arc>> aiter(lm, unigram);
    if (aiter.Done() || aiter.Value().olabel != 0) break;
    if (steps >= num_states) {
      LOG(ERROR) << "CompactLmFst: the back-off chain from the start state does not end";
      return nullptr;
    }
    unigram = aiter.Value().nextstate;
  }

  // 2. The words of the context structure, the largest label and cost, and
  // whether final weights matter.
  std::set<Label> word_set;
  Label max_label = 0;
  float max_cost = 0;
  bool final_weights = false;
  for (nlp_fst::StateIterator<nlp_fst::Fst<Arc>> siter(lm); !siter.Done(); siter.Next()) {
    const StateId s = siter.Value();
    const Weight final = lm.Final(s);
    if (final != Weight::Zero()) max_cost = std::max(max_cost, final.Value());
    if (final != Weight::One()) final_weights = true;
    for (nlp_fst::ArcIterator<nlp_fst::Fst<Arc>> aiter(lm, s); !aiter.Done(); aiter.Next()) {
      const Arc& arc = aiter.Value();
      max_label = std::max(max_label, arc.olabel);
      max_cost = std::max(max_cost, arc.weight.Value());
      if (!(s == unigram && arc.nextstate == unigram)) word_set.insert(arc.olabel);
    }
  }
  word_set.erase(0);

  // 3.-4. Sizes and scale.
  auto impl = std::make_unique<CompactLmFstImpl>();
  impl->label_range_ = max_label + 1;
  const size_t num_words = std::min<size_t>(word_set.size(), kMaxShortLabels);
  impl->num_unigram_weights_ = impl->label_range_ - static_cast<int32_t>(num_words);
  impl->final_weights_ = final_weights;
  impl->weight_scale_ = max_cost / 253;
  const float factor = 253 / max_cost;

  // 5. The words with short labels: all, or the cheapest at the unigram state.
  std::vector<Label> words(word_set.begin(), word_set.end());
  if (words.size() > num_words) {
    std::unordered_map<Label, float> unigram_cost;
    for (nlp_fst::ArcIterator<nlp_fst::Fst<Arc>> aiter(lm, unigram); !aiter.Done();
         aiter.Next()) {
      unigram_cost.emplace(aiter.Value().olabel, aiter.Value().weight.Value());
    }
    auto cost = [&](Label w) {
      const auto it = unigram_cost.find(w);
      return it == unigram_cost.end() ? Weight::Zero().Value() : it->second;
    };
    CHECK_LE(num_words, words.size());
    std::nth_element(words.begin(), words.begin() + num_words, words.end(),
                     [&](Label a, Label b) { return cost(a) < cost(b); });
    words.resize(num_words);
  }
  words.push_back(0);
  std::sort(words.begin(), words.end());

  // 6. Word labels to short labels.
  nlp_fst::StdVectorFst filter;
  filter.AddState();
  filter.SetStart(0);
  filter.SetFinal(0, Weight::One());
  for (size_t i = 1; i < words.size(); ++i) {
    filter.AddArc(0, Arc(static_cast<Label>(i), words[i], Weight::One(), 0));
  }
  CHECK(filter.Properties(nlp_fst::kOLabelSorted, true));
  nlp_fst::StdVectorFst relabeled_lm;
  nlp_fst::Compose(filter, lm, &relabeled_lm);
  nlp_fst::Connect(&relabeled_lm);
  nlp_fst::Project(&relabeled_lm, nlp_fst::ProjectType::INPUT);
  CHECK(relabeled_lm.Properties(nlp_fst::kILabelSorted, true));

  // 7. The n-gram image over short arcs.
  const nlp_fst::ArcMapFst<Arc, ShortArc, QuantizeAndRemoveFinalMapper> mapped(
      relabeled_lm, QuantizeAndRemoveFinalMapper(factor, !final_weights),
      nlp_fst::ArcMapFstOptions(nlp_fst::CacheOptions(/*gc=*/true, /*gc_limit=*/0)));
  NGram ngram(mapped);
  if (ngram.Properties(nlp_fst::kError, false)) return nullptr;
  size_t image_size = 0;
  const char* image = ngram.GetData(&image_size);
  if (image == nullptr) return nullptr;

  // 8. The block: image, word bitmap, unigram weights.
  const uint64_t block_size =
      BlockSize(image_size, impl->label_range_, impl->num_unigram_weights_);
  nlp_fst::MappedFile* block = nlp_fst::MappedFile::Allocate(block_size, 16);
  std::memset(block->mutable_data(), 0, block_size);
  std::memcpy(block->mutable_data(), image, image_size);
  impl->InitBlock(block, image_size);

  // 9. The word bitmap.
  uint64_t* bits = impl->MutableWordBits();
  for (Label w : words) nlp_fst::BitmapIndex::Set(bits, w);
  impl->lm_words_.BuildIndex(bits, impl->label_range_, /*enable_select_0_index=*/false,
                             /*enable_select_1_index=*/true);

  // 10. The unigram weights of the words without a short label.
  CHECK(impl->lm_words_.Bits() > 0);
  auto* weights = const_cast<uint8_t*>(impl->unigram_weights_);
  CHECK(weights != nullptr);
  std::memset(weights, kZeroByte, impl->num_unigram_weights_);
  for (nlp_fst::ArcIterator<nlp_fst::Fst<Arc>> aiter(lm, unigram); !aiter.Done(); aiter.Next()) {
    const Arc& arc = aiter.Value();
    if (arc.olabel < 0 || impl->HasShortLabel(arc.olabel)) continue;
    const int64_t unigram_index = arc.olabel - static_cast<int64_t>(impl->lm_words_.Rank1(arc.olabel));
    CHECK(unigram_index < impl->num_unigram_weights_);
    weights[unigram_index] = QuantizeWeight(arc.weight, factor);
  }

  // 11. Short labels and words agree.
  for (size_t i = 0; i < words.size(); ++i) {
    CHECK(impl->HasShortLabel(words[i]));
    CHECK(words[i] == impl->GetLabel(static_cast<uint16_t>(i))) << i;
    CHECK(static_cast<uint16_t>(i) == impl->GetShortLabel(words[i]));
  }
  return impl.release();
}

}  // namespace speech
