/*
 * Init borrows the semantic FST and the symbol table through raw pointers and resolves the two
 * scrub markers to symbol ids, so it has to succeed before any text is handled. Read pulls one
 * object from the input and, for an event with a final or partial result, fills in a copy by
 * calling Transduce on its texts. Transduce walks the arcs of one path and builds both strings in
 * the same loop, changing no member, so nothing carries over from one text to the next.
 */
#include "speech/vesko3/decoder/semantic_transducer.h"

#include <memory>
#include <vector>

#include "base/logging.h"
#include "speech/common/error_codes.h"
#include "speech/portable/fst/nbest.h"
#include "speech/portable/fst/string_fst.h"
#include "speech/vesko3/api/recognizer.pb.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/core/params.pb.h"

namespace vesko {

namespace {

constexpr char kScrubbed[] = "{scrubbed}";

void AppendWord(const std::string& word, std::string* text) {
  if (!text->empty()) text->push_back(' ');
  text->append(word);
}

// A semantic result with one interpretation of one slot.
void AddSlot(const std::string& name, const std::string& value, const std::string& literal,
             SemanticResult* result) {
  // Adds a new interpretation rather than reusing one, so interpretations already in the result
  // are kept.
  speech::Slot* slot = result->add_interpretation()->add_slot();
  slot->set_name(name);
  slot->set_value(value);
  slot->set_literal(literal);
}

}  // namespace

Res SemanticTransducer::Init(const Params& params) {
  if (!params.HasExtension(SemanticTransducerParams::id)) {
    LOG(ERROR) << "Must specify SemanticTransducerParams extension";
    return Res(INITIALIZATION_ERROR);
  }
  const SemanticTransducerParams& own = params.GetExtension(SemanticTransducerParams::id);
  // Aborts without a resource manager, so it has to be set on the stream before Init.
  const ResourceManager* manager = CHECK_NOTNULL(GetResourceManager());
  if (own.semantic_fst_ref().empty()) {
    LOG(ERROR) << "Must specify semantic_fst_ref";
    return Res(INITIALIZATION_ERROR);
  }
  const nlp_fst::StdFst* semantic_fst = nullptr;
  RETURN_IF_ERROR(manager->GetResource<nlp_fst::StdFst>(own.semantic_fst_ref(), &semantic_fst));
  if (own.symbol_table_ref().empty()) {
    LOG(ERROR) << "Must specify symbol_table_ref";
    return Res(INITIALIZATION_ERROR);
  }
  const nlp_fst::SymbolTable* symbols = nullptr;
  RETURN_IF_ERROR(manager->GetResource<nlp_fst::SymbolTable>(own.symbol_table_ref(), &symbols));
  // Members change only after both lookups succeed, so a failed Init leaves them as they were.
  params_ = own;
  fst_ = semantic_fst;
  symbols_ = symbols;
  // A marker that is not in the table gets an id no arc carries. Scrubbing then never starts or
  // ends on it, and no output word is suppressed for it.
  scrub_start_id_ = symbols_->Find(params_.scrub_start());
  scrub_end_id_ = symbols_->Find(params_.scrub_end());
  return Res::OK();
}

void SemanticTransducer::Transduce(const std::string& text, std::string* semantic,
                                   std::string* scrubbed) const {
  semantic->clear();
  scrubbed->clear();
  const nlp_fst::StringFst words(text, *symbols_);
  nlp_fst::StdVectorFst composed(nlp_fst::ComposeFst<nlp_fst::StdArc>(words, *fst_));
  // Trims states that lie on no complete path. A text that does not compose becomes an empty FST,
  // and a cycle among dead states does not trip the check below.
  nlp_fst::Connect(&composed);
  // The n-best search needs an acyclic FST; an input-epsilon loop of the
  // semantic FST makes the composition cyclic on an ordinary text.
  if (composed.Properties(nlp_fst::kCyclic, true) & nlp_fst::kCyclic) {
    LOG(ERROR) << "Composition of \"" << text
               << "\" with the semantic FST is cyclic; no semantic result";
    // Both outputs were cleared on entry, so the caller gets empty strings.
    return;
  }
  nlp_fst::NbestFst<nlp_fst::StdArc> nbest(composed);
  std::vector<nlp_fst::StdArc> path;
  nbest.ComputeNextPath(&path);
  bool scrubbing = false;
  for (const nlp_fst::StdArc& arc : path) {
    const int64_t i = arc.ilabel;
    const int64_t o = arc.olabel;
    // The input word goes before the output word of the same arc: "call mom" gives "call CALL mom
    // mom".
    if (params_.include_ilabels() && i != 0) AppendWord(symbols_->Find(i), semantic);
    if (o != 0 && o != scrub_start_id_ && o != scrub_end_id_) {
      AppendWord(symbols_->Find(o), semantic);
    }
    // The flag is raised before the input word is appended and lowered after it, so the words on
    // both marker arcs are hidden too. With b opening and c closing, "a b c d" becomes "a
    // {scrubbed} {scrubbed} d". A span that is never closed runs to the end of the text.
    if (o == scrub_start_id_) scrubbing = true;
    if (i != 0) AppendWord(scrubbing ? kScrubbed : symbols_->Find(i), scrubbed);
    if (o == scrub_end_id_) scrubbing = false;
  }
}

Res SemanticTransducer::Read(ObjectPtr* out) {
  if (input_stream() == nullptr) {
    return Res(INITIALIZATION_ERROR, "Stream '" + name() + "' is not connected.");
  }
  ObjectPtr object;
  RETURN_IF_ERROR(input_stream()->Read(&object));
  // The cast of a null object gives null, so null objects pass through as well.
  const auto* wrapped = dynamic_cast<const MessageObject<RecognitionEvent>*>(object.get());
  if (wrapped == nullptr ||
      (!wrapped->message().has_result() && !wrapped->message().has_partial_result())) {
    *out = std::move(object);
    return Res::OK();
  }
  const RecognitionEvent& event = wrapped->message();
  // The object read may be shared with other holders, so the changes go into a copy.
  auto annotated = std::make_unique<RecognitionEvent>(event);
  std::string semantic;
  std::string scrubbed;
  if (event.has_result()) {
    for (Hypothesis& hypothesis : *annotated->mutable_result()->mutable_hypothesis()) {
      if (!hypothesis.has_text()) continue;
      Transduce(hypothesis.text(), &semantic, &scrubbed);
      hypothesis.set_scrubbed_text(scrubbed);
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
      SemanticResult* result = hypothesis.mutable_semantic_result();
#pragma clang diagnostic pop
      AddSlot("literal_semantic", semantic, hypothesis.text(), result);
    }
  }
  if (event.has_partial_result()) {
    auto* parts = annotated->mutable_partial_result()->mutable_part();
    // The part list is rebuilt from the event read, which still holds the original parts.
    parts->Clear();
    const auto& read_parts = event.partial_result().part();
    std::string merged;
    double stability = 0;
    int first_unstable = 0;
    for (; first_unstable < read_parts.size(); ++first_unstable) {
      const PartialPart& part = read_parts[first_unstable];
      // The run stops at the first part that fails, even if later parts are stable again.
      if (!part.has_text() || !part.has_stability() ||
          part.stability() < params_.stability_threshold()) {
        break;
      }
      merged += part.text();  // the parts carry their own spaces
      // The merged part ends up with the stability of the last part in the run: 0.95 then 0.92
      // gives 0.92.
      stability = part.stability();
    }
    if (!merged.empty()) {
      PartialPart* part = parts->Add();
      part->set_text(merged);
      part->set_stability(stability);
      Transduce(merged, &semantic, &scrubbed);
      AddSlot("partial_part", semantic, merged, part->mutable_semantic_result());
    }
    for (int i = first_unstable; i < read_parts.size(); ++i) *parts->Add() = read_parts[i];
  }
  *out = std::make_shared<MessageObject<RecognitionEvent>>(std::move(annotated));
  return Res::OK();
}

}  // namespace vesko
