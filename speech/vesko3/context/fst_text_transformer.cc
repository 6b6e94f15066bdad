/*
 * Rewrites text byte by byte through a cascade of weighted rules. Init fills the rules and refuses
 * those whose stored properties lack the sorted bit. Transform turns the text into a one-path FST,
 * composes it with each rule, then reads off the cheapest outputs; its working FSTs are local and
 * the shared rules are only read. The factory hands out a transformer only after Init succeeds.
 */
#include "speech/vesko3/context/fst_text_transformer.h"

#include <cmath>
#include <memory>

#include "absl/strings/str_cat.h"
#include "speech/portable/core/path.h"
#include "speech/portable/fst/nbest.h"
#include "speech/vesko3/context/fst_text_transformer_params.pb.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/fst/fast_connect_fst.h"

namespace vesko {

FstTextTransformer::~FstTextTransformer() { nlp_fst::FstVectorDestroy(&rules_); }

speech::Status FstTextTransformer::Init(
    const Params& params, const std::list<std::string>& search_path) {
  if (!params.HasExtension(FstTextTransformerParams::id)) {
    return Res(INITIALIZATION_ERROR, "Must supply FstTextTransformerParams");
  }
  const FstTextTransformerParams& p =
      params.GetExtension(FstTextTransformerParams::id);
  if (!p.has_filename()) {
    return Res(INITIALIZATION_ERROR, "FstTextTransformerParams requires filename");
  }
  std::string path;
  RETURN_IF_ERROR(FindFileOnPath(p.filename(), search_path, &path));
  // Old rules are freed only once the new file is found, so a failed parameter check or file
  // search keeps them; a failure after this point leaves none.
  nlp_fst::FstVectorDestroy(&rules_);
  const Res status = nlp_fst::ReadMMapFstArchive(&rules_, path);
  if (status.IsError()) {
    nlp_fst::FstVectorDestroy(&rules_);
    return status;
  }
  for (size_t i = 0; i < rules_.fsts_.size(); ++i) {
    // Passing false consults only the stored bits, so the archive must carry the sorted flag.
    // Composition matches labels on the rule side and relies on that order.
    if (rules_.fsts_[i]->Properties(nlp_fst::kILabelSorted, false) == 0) {
      // Copied because the rules are destroyed before the message is built.
      const std::string name = rules_.names_[i];
      nlp_fst::FstVectorDestroy(&rules_);
      return Res(INITIALIZATION_ERROR,
                 absl::StrCat("Rule FST '", name, "' in '", path,
                              "' is not input-label sorted"));
    }
  }
  return Res();
}

speech::Status FstTextTransformer::Transform(
    const std::string& text, int max_results,
    std::vector<std::pair<std::string, float>>* results) const {
  using nlp_fst::StdArc;
  nlp_fst::StdVectorFst current;
  current.SetStart(current.AddState());
  for (const char c : text) {
    // Without the unsigned cast byte 255 could become label -1, which is no valid label. A zero
    // byte becomes label 0, epsilon, and so leaves no output.
    const int label = static_cast<unsigned char>(c);
    const int next = current.AddState();
    current.AddArc(next - 1, StdArc(label, label, StdArc::Weight::One(), next));
  }
  current.SetFinal(current.NumStates() - 1, StdArc::Weight::One());

  nlp_fst::FastConnectFst connect;
  nlp_fst::CacheOptions cache;
  cache.gc_limit = 0;
  for (const auto& rule : rules_.fsts_) {
    const nlp_fst::ComposeFst<StdArc> composed(current, *rule, cache);
    connect.Init(composed);
    connect.Connect();
    current = connect;
  }
  // An input-epsilon cycle in a rule makes the text FST cyclic, which the
  // n-best search cannot take.
  if (current.Properties(nlp_fst::kAcyclic, false) == 0 &&
      current.Properties(nlp_fst::kAcyclic, true) == 0) {
    return Res(INVALID_PARAMETER,
               "FstTextTransformer: the rule cascade gives a cyclic FST");
  }
  // Checked after the cascade, so a cyclic one is an error even when no results are asked for.
  if (max_results <= 0) return Res();
  nlp_fst::NbestFst<StdArc> nbest(current);
  std::vector<StdArc> path;
  for (int i = 0; i < max_results; ++i) {
    path.clear();
    nbest.ComputeNextPath(&path);
    if (path.empty()) break;
    std::string output;
    StdArc::Weight cost = StdArc::Weight::One();
    for (const StdArc& arc : path) {
      if (arc.olabel != 0) output.push_back(static_cast<char>(arc.olabel & 0xff));
      cost = ::fst::Times(cost, arc.weight);
    }
    // An empty output still uses up an iteration, so fewer than max_results texts may come back
    // though more exist.
    if (output.empty()) continue;
    // Costs are negative natural logs: two rewrites of ln 2 each add up to about 1.386, giving
    // 0.25.
    results->emplace_back(
        output, static_cast<float>(std::exp(-static_cast<double>(cost.Value()))));
  }
  return Res();
}

Res CreateFstTextTransformer(const Params& params, const Dirs& dirs,
                             const ResourceManager& /*manager*/,
                             FstTextTransformer** out) {
  // Owned here until Init succeeds, so a failure frees it and leaves *out unset.
  auto transformer = std::make_unique<FstTextTransformer>();
  RETURN_IF_ERROR(transformer->Init(params, dirs));
  *out = transformer.release();
  return Res();
}

FstTextTransformerResourceBuilder::FstTextTransformerResourceBuilder()
    : ResourceBuilderBase("FstTextTransformer",
                          DependentFactory<FstTextTransformer>(
                              &CreateFstTextTransformer)) {}

void FstTextTransformerRegisteredResourcePrefetcher::Prefetch(
    const speech::InterruptedCallback* callback) {
  const FstTextTransformer* transformer = resource<FstTextTransformer>();
  if (transformer != nullptr && transformer->handle().is_open()) {
    transformer->handle().Prefetch(callback);
  }
}

}  // namespace vesko
