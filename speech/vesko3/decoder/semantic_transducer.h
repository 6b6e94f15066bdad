// vesko::SemanticTransducer ("SemanticTransducer"): a pass-through stream
// that annotates recognition results with the output of a semantic FST.
//
// A text becomes a linear acceptor of its words (nlp_fst::StringFst),
// composed with the semantic FST; the best path gives the semantic string
// (its output words, optionally with its input words) and the scrubbed text
// (the input words, with those inside a span opened and closed by the
// scrub marker symbols on the output side replaced by "{scrubbed}"). Each
// final hypothesis gets a "literal_semantic" slot and its scrubbed text; of
// a partial result the leading parts whose stability reaches the threshold
// are merged into one part with a "partial_part" slot, the rest is copied.
// A text that does not compose, or whose composition has a cycle, gets
// empty strings (and the slot).
//
// Parameters: vesko.SemanticTransducerParams (required), naming the FST
// (standard arcs) and the symbol table of both its sides in the resource
// manager, which keeps them alive. Read by one thread; the FST and the
// table are only read.
#ifndef SPEECH_VESKO3_DECODER_SEMANTIC_TRANSDUCER_H_
#define SPEECH_VESKO3_DECODER_SEMANTIC_TRANSDUCER_H_

#include <cstdint>
#include <string>

#include "speech/portable/fst/lattice_arc.h"
#include "speech/vesko3/decoder/semantic_transducer_params.pb.h"
#include "speech/vesko3/pipeline/stream.h"

namespace fst {
template <class A>
class Fst;
class SymbolTable;
}  // namespace fst

namespace vesko {

class SemanticTransducer : public TransitStream {
 public:
  // INITIALIZATION_ERROR without the parameters or a resource name; the
  // resource manager's status when a resource is missing or of another type.
  Res Init(const Params& params) override;
  Res Read(ObjectPtr* out) override;

  // The semantic string and the scrubbed text of `text`.
  void Transduce(const std::string& text, std::string* semantic, std::string* scrubbed) const;

 private:
  InputStream* input_stream() const { return input().get(); }

  SemanticTransducerParams params_;
  const fst::Fst<fst::StdArc>* fst_ = nullptr;
  const fst::SymbolTable* symbols_ = nullptr;
  int64_t scrub_start_id_ = -1;
  int64_t scrub_end_id_ = -1;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_DECODER_SEMANTIC_TRANSDUCER_H_
