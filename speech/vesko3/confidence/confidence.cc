/*
 * Scores the words of a recognition event and writes the results into a copy of it. Init resolves
 * the configuration once into a classifier, a set of excluded labels, an optional pattern and a
 * list of feature fields, and Read relies on all of these. Read picks the final or the partial
 * result, optionally computes features, then calls ComputeConfidences. That method gets one value
 * per word from WordConfidences, spreads them over the alignments and averages them through
 * HypothesisConfidence.
 */
#include "speech/vesko3/confidence/confidence.h"

#include "absl/strings/str_cat.h"
#include "base/logging.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/message.h"
#include "re2/re2.h"
#include "speech/common/error_codes.h"
#include "speech/decoder/confidence/classifier.h"
#include "speech/portable/fst/nlp_fst.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/confidence/confidence_features.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/core/registry.h"

namespace vesko {
namespace {

// Logs a parameter error; the status carries no text of its own.
Res InvalidParams(const char* message) {
  LOG(ERROR) << message;
  return Res(INITIALIZATION_ERROR);
}

Res ValidateParams(const Params& params) {
  if (!params.HasExtension(ConfidenceParams::id)) {
    return InvalidParams("Must specify ConfidenceParams extension");
  }
  const ConfidenceParams& p = params.GetExtension(ConfidenceParams::id);
  if (!p.has_word_conf_params()) return InvalidParams("word_conf_params are required");
  if (!p.word_conf_params().has_model_ref()) {
    return InvalidParams("word_conf_params.model_ref required");
  }
  if (p.word_conf_params().feature_size() == 0) {
    return InvalidParams("word_conf_params.feature is required");
  }
  // Excluded symbols are given as text but compared as label numbers, so a table is needed to
  // translate them. The exclude pattern is matched against the segment's own text and needs none.
  if (p.exclude_symbol_size() > 0 && !p.has_symbol_table_ref()) {
    return InvalidParams("symbol_table_ref required when specifying exclude_symbols");
  }
  return Res();
}

}  // namespace

Confidence::Confidence() = default;
Confidence::~Confidence() = default;

Res Confidence::Init(const Params& params) {
  RETURN_IF_ERROR(ValidateParams(params));
  params_ = params.GetExtension(ConfidenceParams::id);
  const ResourceManager* manager = CHECK_NOTNULL(GetResourceManager());

  RETURN_IF_ERROR(manager->GetResource(params_.word_conf_params().model_ref(), &classifier_));
  // WordConfidences takes output[1] as the confidence, which has this meaning only with exactly
  // two classes.
  if (classifier_->NumClasses() != 2) {
    return Res(INITIALIZATION_ERROR, "Confidence stream expects a binary classifier");
  }

  excluded_labels_.clear();
  if (params_.has_symbol_table_ref()) {
    const nlp_fst::SymbolTable* symbols = nullptr;
    RETURN_IF_ERROR(manager->GetResource(params_.symbol_table_ref(), &symbols));
    for (const std::string& symbol : params_.exclude_symbol()) {
      const int64_t key = symbols->Find(symbol);
      // A symbol the table does not know is skipped without an error, which also keeps kNoSymbol
      // out of the set.
      if (key != nlp_fst::kNoSymbol) excluded_labels_.insert(key);
    }
  }

  if (params_.has_exclude_symbols_regexp()) {
    const std::string& pattern = params_.exclude_symbols_regexp();
    exclude_regexp_ = std::make_unique<re2::RE2>(pattern);
    // RE2 reports a bad pattern through ok() instead of throwing. Left unchecked, a broken pattern
    // would match nothing and no word would be excluded by it.
    if (!exclude_regexp_->ok()) {
      return Res(INITIALIZATION_ERROR,
                 absl::StrCat("Failed to compile exclude regexp from pattern '", pattern, "'."));
    }
  }

  feature_names_.clear();
  feature_fields_.clear();
  const google::protobuf::Descriptor* descriptor = speech::WordConfFeature::descriptor();
  // The configured order becomes the order of the classifier's inputs, so reordering the names
  // changes the scores.
  for (const std::string& name : params_.word_conf_params().feature()) {
    const google::protobuf::FieldDescriptor* field = descriptor->FindFieldByName(name);
    if (field == nullptr) {
      return Res(INITIALIZATION_ERROR,
                 absl::StrCat("No field named ", name, " in WordConfFeature proto"));
    }
    // WordConfidences reads these fields with Reflection::GetFloat, which aborts the process on a
    // field of another type; a wrong name or type therefore has to fail here.
    if (field->type() != google::protobuf::FieldDescriptor::TYPE_FLOAT) {
      return Res(INITIALIZATION_ERROR,
                 absl::StrCat("Field named ", name, " must be type float"));
    }
    feature_names_.push_back(name);
    feature_fields_.push_back(field);
  }
  return Res();
}

Res Confidence::Read(ObjectPtr* out) {
  if (input() == nullptr) {
    return Res(INITIALIZATION_ERROR, "Stream '" + name() + "' is not connected.");
  }
  RETURN_IF_ERROR(input()->Read(out));
  const auto* object = dynamic_cast<const MessageObject<RecognitionEvent>*>(out->get());
  // An empty pointer and an object of another type both cast to null and are passed on untouched.
  if (object == nullptr) return Res();
  const RecognitionEvent& event = object->message();

  bool final_case = false;
  // A result without hypotheses falls through to the partial branch, whereas a top hypothesis
  // without a word alignment ends the work even if a partial result is present.
  if (event.has_result() && event.result().hypothesis_size() > 0) {
    // The top hypothesis decides; the partial result is not examined.
    if (!event.result().hypothesis(0).has_word_align()) return Res();
    final_case = true;
  } else {
    if (!event.has_partial_result()) return Res();
    const PartialResult& partial = event.partial_result();
    // Features must already be present here even when compute_features is set, so for partial
    // results the computed ones are always merged into existing ones. The final branch has no such
    // condition and may start from none.
    if (!partial.has_phone_align() || !partial.has_word_align() ||
        partial.word_conf_feature_size() == 0) {
      return Res();
    }
  }

  // Objects are shared and never changed: the changes go into a copy.
  auto copy = std::make_unique<RecognitionEvent>(event);
  // Taken before the move below gives up ownership. Replacing *out may release the last reference
  // to the old object, so event must not be used after that; the rest works on changed.
  RecognitionEvent* changed = copy.get();
  *out = std::make_shared<MessageObject<RecognitionEvent>>(std::move(copy));

  if (final_case) {
    RecognitionResult* result = changed->mutable_result();
    Hypothesis* hyp = result->mutable_hypothesis(0);
    if (params_.compute_features()) {
      RETURN_IF_ERROR(ComputeWordConfFeatures(hyp->word_align(), result->lattice_fst(),
                                              hyp->mutable_word_conf_feature()));
    }
    // mutable_phone_align() would create a missing alignment, and the hypothesis mean would then
    // be taken over that empty one and come out as 0. Null makes ComputeConfidences use the word
    // alignment instead.
    return ComputeConfidences(hyp, hyp->mutable_word_align(),
                              hyp->has_phone_align() ? hyp->mutable_phone_align() : nullptr,
                              hyp->word_conf_feature());
  }
  PartialResult* partial = changed->mutable_partial_result();
  // In a partial result the alignments and features sit on the result itself; the hypothesis only
  // receives the mean and the accept flag, so one is added if there is none.
  if (partial->hypothesis_size() == 0) partial->add_hypothesis();
  Hypothesis* hyp = partial->mutable_hypothesis(0);
  if (params_.compute_features()) {
    RETURN_IF_ERROR(ComputeWordConfFeatures(partial->word_align(), partial->lattice_fst(),
                                            partial->mutable_word_conf_feature()));
  }
  return ComputeConfidences(hyp, partial->mutable_word_align(), partial->mutable_phone_align(),
                            partial->word_conf_feature());
}

Res Confidence::WordConfidences(
    const google::protobuf::RepeatedPtrField<speech::WordConfFeature>& features,
    std::vector<float>* confidences) const {
  confidences->resize(features.size());
  std::vector<float> values(feature_fields_.size());
  std::vector<float> output;
  for (int i = 0; i < features.size(); ++i) {
    const google::protobuf::Reflection* reflection = features.Get(i).GetReflection();
    for (size_t f = 0; f < feature_fields_.size(); ++f) {
      // A field that is not set reads as its default, so a missing feature still fills its place
      // in the input.
      values[f] = reflection->GetFloat(features.Get(i), feature_fields_[f]);
    }
    RETURN_IF_ERROR(classifier_->Classify(values, &output));
    // Guards the index below against what the classifier really returned, in addition to the class
    // count tested in Init.
    if (output.size() != 2) {
      return Res(UNEXPECTED_INPUT, "Confidence expected a binary classifier");
    }
    (*confidences)[i] = output[1];
  }
  return Res();
}

Res Confidence::ComputeConfidences(
    Hypothesis* hyp, AlignmentProto* word_align, AlignmentProto* phone_align,
    const google::protobuf::RepeatedPtrField<speech::WordConfFeature>& features) const {
  std::vector<float> confidences;
  RETURN_IF_ERROR(WordConfidences(features, &confidences));
  const size_t n = confidences.size();
  if (phone_align != nullptr) {
    // Labelled phone segments start words, one per feature in order.
    size_t k = 0;
    for (AlignmentProto::Segment& segment : *phone_align->mutable_segment()) {
      // With labels 7, 0, 0, 9 and confidences 0.9 and 0.5, the first segment gets 0.9, the last
      // 0.5, and the two unlabelled ones are left alone without using up a value.
      if (segment.olabel() == 0) continue;
      if (k >= n) {
        return Res(UNEXPECTED_INPUT,
                   absl::StrCat("Mismatch in the number of word conf features.", " Required > ",
                                k, " Actual: ", n, " Alignment:\n",
                                phone_align->ShortDebugString()));
      }
      segment.set_confidence(confidences[k++]);
    }
  }
  if (word_align != nullptr) {
    // Here each segment takes a value, labelled or not, so the counts must be equal and index j
    // pairs both lists.
    if (static_cast<size_t>(word_align->segment_size()) != n) {
      return Res(UNEXPECTED_INPUT,
                 absl::StrCat("Mismatch in the number of word conf features.", " Required: ",
                              word_align->segment_size(), " Actual: ", n, " Alignment:\n",
                              word_align->ShortDebugString()));
    }
    for (size_t j = 0; j < n; ++j) {
      word_align->mutable_segment(static_cast<int>(j))->set_confidence(confidences[j]);
    }
  }
  if (phone_align != nullptr || word_align != nullptr) {
    // Has to follow the loops above, since the mean is read back from the segments they filled.
    // The phone alignment wins when both exist.
    hyp->set_confidence(HypothesisConfidence(phone_align != nullptr ? *phone_align : *word_align));
  }
  // Without a threshold the accept flag stays as it came in. A hypothesis with no counted word has
  // confidence 0 and is accepted only if the threshold is 0 or less.
  if (params_.has_accept_threshold()) {
    // A NaN confidence compares false: not accepted.
    hyp->set_accept(hyp->confidence() >= params_.accept_threshold());
  }
  return Res();
}

float Confidence::HypothesisConfidence(const AlignmentProto& align) const {
  float sum = 0;
  float count = 0;
  for (const AlignmentProto::Segment& segment : align.segment()) {
    if (segment.olabel() == 0 || excluded_labels_.count(segment.olabel()) != 0) continue;
    // The whole label text must match: the pattern "a" excludes "a" but not "ab".
    if (exclude_regexp_ != nullptr && re2::RE2::FullMatch(segment.olabel_str(), *exclude_regexp_)) {
      continue;
    }
    sum += segment.confidence();
    count += 1;
  }
  // Words at 0.9 and 0.5 plus an excluded one at 0.1 give 1.4 / 2 = 0.7. The test avoids 0 / 0,
  // which would be NaN.
  return count > 0 ? sum / count : 0.0f;
}

}  // namespace vesko
