// The compact LM FST: reading, writing, arc iteration, matching and the
// registration for OpenFst's generic reader and converter.
#include "speech/portable/fst/compact/compact_lm_fst.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <utility>

#include "base/logging.h"
#include "speech/portable/fst/fst_image_check.h"

namespace speech {

namespace {

using nlp_fst::StdArc;
using ShortArc = CompactLmFstImpl::ShortArc;
using NGram = CompactLmFstImpl::NGram;

constexpr uint64_t kProperties =
    nlp_fst::kExpanded | nlp_fst::kAcceptor | nlp_fst::kIDeterministic |
    nlp_fst::kODeterministic | nlp_fst::kEpsilons | nlp_fst::kIEpsilons | nlp_fst::kOEpsilons |
    nlp_fst::kILabelSorted | nlp_fst::kOLabelSorted | nlp_fst::kWeighted | nlp_fst::kCyclic |
    nlp_fst::kInitialAcyclic | nlp_fst::kNotTopSorted | nlp_fst::kAccessible |
    nlp_fst::kCoAccessible | nlp_fst::kNotString;

constexpr uint64_t kImageCounts = 3 * sizeof(uint64_t);

uint64_t RoundUp8(uint64_t n) { return (n + 7) & ~uint64_t{7}; }

uint64_t WordBitmapBytes(int64_t label_range) {
  return sizeof(uint64_t) * nlp_fst::BitmapIndex::StorageSize(static_cast<uint64_t>(label_range));
}

}  // namespace

std::ostream& operator<<(std::ostream& strm, const CompactLmWeight& w) {
  return strm << static_cast<int>(w.Value());
}

std::istream& operator>>(std::istream& strm, CompactLmWeight& w) {
  int value = 0;
  strm >> value;
  if (strm && (value < 0 || value > 255)) strm.setstate(std::ios_base::failbit);
  if (strm) w = CompactLmWeight(static_cast<uint8_t>(value));
  return strm;
}

CompactLmFstImpl::CompactLmFstImpl() : ngram_(std::make_unique<NGram>()) {
  SetType("compact_lm");
  SetProperties(kProperties);
}

CompactLmFstImpl::~CompactLmFstImpl() = default;

uint64_t CompactLmFstImpl::BlockSize(uint64_t image_size, int64_t label_range,
                                     int64_t num_unigram_weights) {
  return RoundUp8(image_size) + WordBitmapBytes(label_range) +
         static_cast<uint64_t>(num_unigram_weights);
}

void CompactLmFstImpl::InitBlock(nlp_fst::MappedFile* data, uint64_t image_size) {
  data_.reset(data);
  image_size_ = image_size;
  const char* block = static_cast<const char*>(data_->data());
  ngram_ = std::make_unique<NGram>(block, /*owned=*/false);
  unigram_weights_ = reinterpret_cast<const uint8_t*>(block) + RoundUp8(image_size) +
                     WordBitmapBytes(label_range_);
}

uint64_t* CompactLmFstImpl::MutableWordBits() {
  CHECK(data_ != nullptr);
  return reinterpret_cast<uint64_t*>(static_cast<char*>(data_->mutable_data()) +
                                     RoundUp8(image_size_));
}

bool CompactLmFstImpl::HasShortLabel(Label w) const {
  return w >= 0 && w < label_range_ && lm_words_.Get(w);
}

CompactLmFstImpl::Weight CompactLmFstImpl::Final(StateId s) const {
  if (!final_weights_) return Weight::One();
  return CostOrZero(ngram_->Final(s).Value());
}

size_t CompactLmFstImpl::NumArcs(StateId s) const {
  if (s == 0) return label_range_ > 0 ? label_range_ - 1 : 0;
  NGram copy(*ngram_);  // its own lookup cache
  return copy.NumArcs(s);
}

void CompactLmFstImpl::ConvertArc(const ShortArc& arc, uint32_t flags, Arc* out) const {
  out->nextstate = arc.nextstate;
  if (flags & (nlp_fst::kArcILabelValue | nlp_fst::kArcOLabelValue)) {
    out->ilabel = out->olabel = GetLabel(arc.ilabel);
  }
  if (flags & nlp_fst::kArcWeightValue) out->weight = Cost(arc.weight.Value());
}

namespace {

// The problem of a data block read from a file, or empty. Every size is
// taken in 64 bits; the n-gram image is checked before OpenFst walks it.
std::string BlockProblem(const char* block, uint64_t image_size, int64_t label_range,
                         int64_t num_unigram_weights) {
  if (image_size < kImageCounts) return "the n-gram image is smaller than its counts";
  uint64_t counts[3];
  std::memcpy(counts, block, sizeof(counts));
  constexpr uint64_t kMaxCount = uint64_t{1} << 32;
  if (counts[0] >= kMaxCount || counts[1] >= kMaxCount || counts[2] > counts[0]) {
    return "bad n-gram counts";
  }
  if (NGram::Impl::Storage(counts[0], counts[1], counts[2]) != image_size) {
    return "the n-gram image size disagrees with its counts";
  }
  if (!NGramBitmapsSound(counts[0], counts[1], counts[2],
                         reinterpret_cast<const uint64_t*>(block + kImageCounts))) {
    return "malformed n-gram bitmaps";
  }
  const auto* words = reinterpret_cast<const uint64_t*>(block + RoundUp8(image_size));
  uint64_t ones = 0;
  if (!internal::CountOnes(words, static_cast<uint64_t>(label_range), &ones) ||
      !nlp_fst::BitmapIndex::Get(words, 0) ||
      static_cast<int64_t>(ones) - 1 != label_range - num_unigram_weights) {
    return "the word bitmap disagrees with the label range";
  }
  return "";
}

}  // namespace

CompactLmFstImpl* CompactLmFstImpl::Read(std::istream& strm,
                                         const nlp_fst::FstReadOptions& opts) {
  const std::string malformed = "CompactLmFst::Read: malformed image: ";
  auto impl = std::make_unique<CompactLmFstImpl>();
  if (opts.header == nullptr && !internal::HeaderFits(strm)) {
    LOG(ERROR) << malformed << opts.source;
    return nullptr;
  }
  nlp_fst::FstHeader hdr;
  if (!impl->ReadHeader(strm, opts, kFileVersion, &hdr)) return nullptr;
  int32_t label_range = 0;
  int32_t num_unigram_weights = 0;
  uint8_t final_weights = 0;
  float weight_scale = 0;
  uint64_t image_size = 0;
  strm.read(reinterpret_cast<char*>(&label_range), sizeof(label_range));
  strm.read(reinterpret_cast<char*>(&num_unigram_weights), sizeof(num_unigram_weights));
  strm.read(reinterpret_cast<char*>(&final_weights), sizeof(final_weights));
  strm.read(reinterpret_cast<char*>(&weight_scale), sizeof(weight_scale));
  strm.read(reinterpret_cast<char*>(&image_size), sizeof(image_size));
  if (!strm) {
    LOG(ERROR) << "CompactLmFst::Read: Read failed: " << opts.source;
    return nullptr;
  }
  if ((hdr.GetFlags() & nlp_fst::FstHeader::IS_ALIGNED) && !nlp_fst::AlignInput(strm)) {
    LOG(ERROR) << "CompactLmFst::Read: Alignment failed: " << opts.source;
    return nullptr;
  }
  // Every word but epsilon may have a short label, at most kMaxShortLabels
  // of them; the image must hold at least its counts.
  const int64_t lm_words = int64_t{label_range} - num_unigram_weights;
  if (final_weights > 1 || label_range < 1 || num_unigram_weights < 1 ||
      lm_words < 0 || lm_words > kMaxShortLabels || image_size < kImageCounts ||
      image_size > (uint64_t{1} << 48)) {
    LOG(ERROR) << malformed << opts.source;
    return nullptr;
  }
  const uint64_t block_size = BlockSize(image_size, label_range, num_unigram_weights);
  const std::streamoff at = strm.tellg();
  if (at >= 0) {
    strm.seekg(0, std::ios::end);
    const std::streamoff end = strm.tellg();
    strm.seekg(at);
    if (!strm || end < at || static_cast<uint64_t>(end - at) < block_size) {
      LOG(ERROR) << malformed << opts.source;
      return nullptr;
    }
  }
  std::unique_ptr<nlp_fst::MappedFile> block(nlp_fst::MappedFile::Map(
      &strm, opts.mode == nlp_fst::FstReadOptions::MAP, opts.source, block_size));
  if (block == nullptr || strm.fail()) {
    LOG(ERROR) << "CompactLmFst::Read: Read failed: " << opts.source;
    return nullptr;
  }
  const std::string problem = BlockProblem(static_cast<const char*>(block->data()), image_size,
                                           label_range, num_unigram_weights);
  if (!problem.empty()) {
    LOG(ERROR) << malformed << opts.source << " (" << problem << ")";
    return nullptr;
  }
  impl->label_range_ = label_range;
  impl->num_unigram_weights_ = num_unigram_weights;
  impl->final_weights_ = final_weights == 1;
  impl->weight_scale_ = weight_scale;
  impl->InitBlock(block.release(), image_size);
  impl->lm_words_.BuildIndex(impl->MutableWordBits(), label_range,
                             /*enable_select_0_index=*/false, /*enable_select_1_index=*/true);
  // State 0 lists the LM words' unigram arcs in short-label order; the arc
  // iterator of state 0 seeks there by rank.
  NGram copy(impl->ngram());
  bool unigrams_sound = impl->ngram().Properties(nlp_fst::kError, false) == 0 &&
                        static_cast<int64_t>(copy.NumArcs(0)) == lm_words;
  nlp_fst::ArcIterator<NGram> aiter(copy, 0);
  aiter.SetFlags(nlp_fst::kArcILabelValue, nlp_fst::kArcValueFlags);
  for (int64_t i = 0; unigrams_sound && i < lm_words; ++i, aiter.Next()) {
    unigrams_sound = aiter.Value().ilabel == i + 1;
  }
  if (!unigrams_sound) {
    LOG(ERROR) << malformed << opts.source << " (state 0 does not hold one arc per LM word)";
    return nullptr;
  }
  return impl.release();
}

bool CompactLmFstImpl::Write(std::ostream& strm, const nlp_fst::FstWriteOptions& opts) const {
  NGram copy(*ngram_);
  uint64_t num_arcs = static_cast<uint64_t>(num_unigram_weights_);
  for (StateId s = 0; s < copy.NumStates(); ++s) num_arcs += copy.NumArcs(s);
  nlp_fst::FstHeader hdr;
  hdr.SetStart(Start());
  hdr.SetNumStates(NumStates());
  hdr.SetNumArcs(num_arcs);
  WriteHeader(strm, opts, kFileVersion, &hdr);
  const uint8_t final_weights = final_weights_ ? 1 : 0;
  const uint64_t image_size = ngram_->StorageSize();
  strm.write(reinterpret_cast<const char*>(&label_range_), sizeof(label_range_));
  strm.write(reinterpret_cast<const char*>(&num_unigram_weights_), sizeof(num_unigram_weights_));
  strm.write(reinterpret_cast<const char*>(&final_weights), sizeof(final_weights));
  strm.write(reinterpret_cast<const char*>(&weight_scale_), sizeof(weight_scale_));
  strm.write(reinterpret_cast<const char*>(&image_size), sizeof(image_size));
  if (opts.align && !nlp_fst::AlignOutput(strm)) {
    LOG(ERROR) << "Could not align file during write after header";
    return false;
  }
  if (data_ != nullptr) {
    strm.write(static_cast<const char*>(data_->data()),
               BlockSize(image_size, label_range_, num_unigram_weights_));
  }
  return static_cast<bool>(strm);
}

CompactLmFst* CompactLmFst::Read(std::istream& strm, const nlp_fst::FstReadOptions& opts) {
  Impl* impl = Impl::Read(strm, opts);
  return impl != nullptr ? new CompactLmFst(std::shared_ptr<Impl>(impl)) : nullptr;
}

CompactLmFst* CompactLmFst::Read(const std::string& source) {
  std::ifstream strm(source, std::ios_base::in | std::ios_base::binary);
  if (!strm) {
    LOG(ERROR) << "CompactLmFst::Read: Can't open file: " << source;
    return nullptr;
  }
  return Read(strm, nlp_fst::FstReadOptions(source));
}

CompactLmFst* CompactLmFst::Convert(const nlp_fst::Fst<Arc>& lm) {
  Impl* impl = Impl::Convert(lm);
  return impl != nullptr ? new CompactLmFst(std::shared_ptr<Impl>(impl)) : nullptr;
}

void CompactLmFst::InitArcIterator(StateId s, nlp_fst::ArcIteratorData<Arc>* data) const {
  data->base = new nlp_fst::ArcIterator<CompactLmFst>(*this, s);
}

nlp_fst::MatcherBase<nlp_fst::StdArc>* CompactLmFst::InitMatcher(
    nlp_fst::MatchType match_type) const {
  return new CompactLmFstMatcher(*this, match_type);
}

CompactLmFstMatcher::CompactLmFstMatcher(const CompactLmFst& fst, nlp_fst::MatchType match_type)
    : fst_(fst),
      match_type_(match_type),
      // Given a reference, OpenFst's matcher works on a copy of its own.
      ngram_matcher_(std::make_unique<nlp_fst::NGramFstMatcher<ShortArc>>(
          fst_.GetImpl()->ngram(), match_type)),
      unigrams_(std::make_unique<nlp_fst::ArcIterator<CompactLmFst>>(fst_, 0)),
      loop_(nlp_fst::kNoLabel, 0, Weight::One(), nlp_fst::kNoStateId) {
  if (match_type_ == nlp_fst::MATCH_OUTPUT) std::swap(loop_.ilabel, loop_.olabel);
}

CompactLmFstMatcher::CompactLmFstMatcher(const CompactLmFstMatcher& matcher, bool /*safe*/)
    : CompactLmFstMatcher(matcher.fst_, matcher.match_type_) {}

CompactLmFstMatcher::~CompactLmFstMatcher() = default;

CompactLmFstMatcher* CompactLmFstMatcher::Copy(bool safe) const {
  return new CompactLmFstMatcher(*this, safe);
}

void CompactLmFstMatcher::SetState(StateId s) {
  if (s == loop_.nextstate) return;
  loop_.nextstate = s;
  ngram_matcher_->SetState(s);
}

bool CompactLmFstMatcher::Find(Label label) {
  const CompactLmFstImpl* impl = fst_.GetImpl();
  found_ = false;
  current_loop_ = label == 0;
  if (label >= impl->label_range() || label < nlp_fst::kNoLabel) {
    current_loop_ = false;
    return false;
  }
  const StateId s = loop_.nextstate;
  if (label == 0 || label == nlp_fst::kNoLabel) {
    if (ngram_matcher_->Find(static_cast<ShortArc::Label>(nlp_fst::kNoLabel))) {
      const ShortArc& arc = ngram_matcher_->Value();
      arc_ = Arc(0, 0, impl->Cost(arc.weight.Value()), arc.nextstate);
      found_ = true;
    }
  } else if (s == 0) {
    unigrams_->Seek(label - 1);
    arc_ = unigrams_->Value();
    found_ = arc_.weight != Weight::Zero();
  } else if (impl->HasShortLabel(label) && ngram_matcher_->Find(impl->GetShortLabel(label))) {
    const ShortArc& arc = ngram_matcher_->Value();
    arc_ = Arc(label, label, impl->Cost(arc.weight.Value()), arc.nextstate);
    found_ = true;
  }
  return current_loop_ || found_;
}

void CompactLmFstMatcher::Next() {
  if (current_loop_) {
    current_loop_ = false;
  } else {
    found_ = false;
  }
}

namespace {

nlp_fst::Fst<StdArc>* ReadCompactLm(std::istream& strm, const nlp_fst::FstReadOptions& opts) {
  return CompactLmFst::Read(strm, opts);
}

nlp_fst::Fst<StdArc>* ConvertCompactLm(const nlp_fst::Fst<StdArc>& fst) {
  return CompactLmFst::Convert(fst);
}

// For OpenFst's generic reader and fst::Convert; the converter returns null
// for a model it refuses.
const nlp_fst::GenericRegisterer<nlp_fst::FstRegister<StdArc>> kCompactLmRegisterer(
    CompactLmFst().Type(), nlp_fst::FstRegisterEntry<StdArc>(&ReadCompactLm, &ConvertCompactLm));

}  // namespace

}  // namespace speech

namespace fst {

ArcIterator<speech::CompactLmFst>::ArcIterator(const speech::CompactLmFst& fst, StateId s)
    : impl_(fst.SharedImpl()), unigram_state_(s == 0) {
  Impl::NGram copy(impl_->ngram());  // its own lookup cache; impl_ keeps the image
  inner_ = std::make_unique<ArcIterator<Impl::NGram>>(copy, s);
}

ArcIterator<speech::CompactLmFst>::~ArcIterator() = default;

bool ArcIterator<speech::CompactLmFst>::Done() const {
  if (!unigram_state_) return inner_->Done();
  return impl_->label_range() < 1 ||
         pos_ >= static_cast<size_t>(impl_->label_range()) - 1;
}

const StdArc& ArcIterator<speech::CompactLmFst>::Value() const {
  if (!unigram_state_) {
    impl_->ConvertArc(inner_->Value(), inner_->Flags(), &arc_);
    return arc_;
  }
  const StdArc::Label w = static_cast<StdArc::Label>(pos_ + 1);
  if (impl_->HasShortLabel(w)) {
    inner_->Seek(static_cast<uint16_t>(impl_->GetShortLabel(w) - 1));
    impl_->ConvertArc(inner_->Value(), inner_->Flags(), &arc_);
  } else {
    arc_.ilabel = arc_.olabel = w;
    arc_.nextstate = 0;
    if (inner_->Flags() & kArcWeightValue) arc_.weight = impl_->UnigramWeight(w);
  }
  return arc_;
}

void ArcIterator<speech::CompactLmFst>::Next() {
  ++pos_;
  if (!unigram_state_) inner_->Next();
}

void ArcIterator<speech::CompactLmFst>::Reset() {
  pos_ = 0;
  inner_->Reset();
}

void ArcIterator<speech::CompactLmFst>::Seek(size_t a) {
  pos_ = a;
  if (!unigram_state_) inner_->Seek(a);
}

uint8 ArcIterator<speech::CompactLmFst>::Flags() const { return inner_->Flags(); }

void ArcIterator<speech::CompactLmFst>::SetFlags(uint8 flags, uint8 mask) {
  inner_->SetFlags(flags, mask);
}

}  // namespace fst
