/*
 * Loads a logistic model and turns feature vectors into probabilities. Read passes its text to
 * ParseText, which passes the parsed proto to SetModel, where the check and the replacement of the
 * model take place. Score therefore relies on the rules verified there and does not test the model
 * again.
 */
#include "speech/decoder/confidence/logistic_conf_classifier.h"

#include <algorithm>
#include <cmath>

#include "base/logging.h"
#include "file/file.h"
#include "google/protobuf/text_format.h"
#include "speech/portable/compat/learning/logistic/runtime.h"

namespace speech {
namespace {

constexpr int kMaxDepth = 100;

}  // namespace

std::unique_ptr<ConfClassifierInterface> LogisticConfClassifier::Clone() const {
  auto copy = std::make_unique<LogisticConfClassifier>();
  // Copied without another check, since a held model passed one when it was set.
  if (model_ != nullptr) copy->model_ = std::make_unique<logistic::ClassifierPB>(*model_);
  return copy;
}

Status LogisticConfClassifier::Read(const std::string& filename) {
  std::string contents;
  if (!file::GetContents(filename, &contents).ok()) return Status(GENERIC_FAILURE);
  return ParseText(contents);
}

Status LogisticConfClassifier::ParseText(const std::string& text) {
  // Parsed aside, so that a failure keeps the model in use.
  logistic::ClassifierPB parsed;
  // Nesting is limited as in the wire format: the parser recurses once per
  // level, and a deep text would overflow the calling thread's stack.
  google::protobuf::TextFormat::Parser parser;
  parser.SetRecursionLimit(kMaxDepth);
  if (!parser.ParseFromString(text, &parsed)) {
    return Status(GENERIC_FAILURE);
  }
  return SetModel(parsed);
}

Status LogisticConfClassifier::SetModel(const logistic::ClassifierPB& model) {
  std::string why;
  // Checking before the assignment is what leaves the old model in place on refusal.
  if (!logistic::CheckClassifier(model, &why)) return Status(GENERIC_FAILURE, why);
  model_ = std::make_unique<logistic::ClassifierPB>(model);
  return Status();
}

float LogisticConfClassifier::Score(const std::vector<float>& features) const {
  CHECK(model_ != nullptr) << "LogisticConfClassifier has no model: set one with "
                              "SetModel, ParseText or Read before scoring";
  // Three weights with five features use 3, and with one feature use 1; the weights beyond that do
  // not contribute.
  const size_t used = std::min(features.size(),
                               static_cast<size_t>(model_->weights().linear_weights_size()));
  const std::vector<float> scored(features.begin(), features.begin() + used);
  const double logit = logistic::LogOdds(scored, *model_);
  // Very negative logits stay well defined: at -1000 the exponential is infinite in double and the
  // quotient is 0.
  return static_cast<float>(1.0 / (1.0 + std::exp(-logit)));
}

}  // namespace speech
