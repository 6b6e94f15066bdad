// Token-set lattice backtraces (WORD_TOKEN_LATTICE without phones,
// WORD_TOKEN_PHONEME_LATTICE with them).
//
// Every trace carries up to N = num_word_tokens word tokens: alternative
// histories reaching the same search token, sorted by total cost, cheapest
// first, with pairwise distinct keys. A key is a 32-bit digest of the recent
// words (or, in the rescored variant, the rescoring LM's history); digests
// can collide, which merges two histories. A word step makes one lattice
// state with an arc from the state of every token of the predecessor's set;
// paths that meet merge their sets. The trace's cost and graph cost are
// those of its first token; a trace whose set is empty (every token
// rejected by the rescoring LM) has cost 1e20 and graph cost 0, and nothing
// continues from it.
//
// The lattice is written into the output without post-processing; only the
// first final trace counts.
#ifndef SPEECH_DECODER2_INTERNAL_TOKEN_SET_LATTICE_BACKTRACE_H_
#define SPEECH_DECODER2_INTERNAL_TOKEN_SET_LATTICE_BACKTRACE_H_

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "speech/decoder2/backtrace.h"
#include "speech/decoder2/internal/mem_chunk.h"
#include "speech/decoder2/internal/word_lattice_construction.h"

namespace speech_decoder {

struct WordToken {
  WordLatticeState* state;
  int32_t key;
  float total;     // costs of the whole path
  float acoustic;
  float graph;
};

// A count followed by the tokens in the same record.
struct alignas(8) WordTokenSet {
  int32_t count;
  WordToken* tokens() { return reinterpret_cast<WordToken*>(this + 1); }
  const WordToken* tokens() const {
    return reinterpret_cast<const WordToken*>(this + 1);
  }
};

struct TokenSetTrace : Trace {
  WordTokenSet set;
};

class TokenSetLatticeBacktrace : public Backtrace {
 public:
  // Arc weights of one Extend.
  struct ArcWeights {
    float total;
    float acoustic;
    float graph;
  };

  explicit TokenSetLatticeBacktrace(bool keep_phones);
  ~TokenSetLatticeBacktrace() override;

  void Init(const FstSearchParams& params) override;
  Trace* StartTrace(int32_t start_state) override;
  Trace* Extend(Trace* from, Trace* to, int32_t ilabel, int32_t olabel,
                int32_t frame, float graph_cost, float cost) override;
  bool GetLattice(const std::vector<Trace*>& finals,
                  LatticeFst* lattice) override;
  void Mark(Trace* trace) override;
  void Sweep(float beam) override;
  void Clear() override;
  int32_t NumTraces() override;

  // From the tokens of `source` across an arc with weights v: a lattice
  // state per new history, each with arcs from the source tokens' states,
  // written into *target.
  virtual void WordStep(const WordTokenSet& source, const ArcWeights& v,
                        int32_t ilabel, int32_t olabel, bool word,
                        int32_t frame, WordTokenSet* target);
  // Merges `source` with v added into *target, keeping the N cheapest
  // tokens with distinct keys.
  void Merge(const WordTokenSet& source, const ArcWeights& v,
             WordTokenSet* target);

  int32_t num_word_tokens() const { return num_word_tokens_; }
  bool keep_phones() const { return keep_phones_; }
  int32_t NumStates() const;

 protected:
  // The plain word step (no rescoring).
  void PlainWordStep(const WordTokenSet& source, const ArcWeights& v,
                     int32_t ilabel, int32_t olabel, bool word, int32_t frame,
                     WordTokenSet* target);
  WordLatticeState* AddState(int32_t frame, float total, float acoustic,
                             float graph) {
    return NewLatticeState(&states_, &live_states_, frame, total, acoustic,
                           graph);
  }
  void AddArc(int32_t ilabel, int32_t olabel, float total, float acoustic,
              float graph, WordLatticeState* to, WordLatticeState* from) {
    NewLatticeArc<InputLatticeArc>(&arcs_, ilabel, olabel, total, acoustic,
                                   graph, to, from);
  }

  int32_t start_key_ = 0;
  int32_t num_word_tokens_ = 1;

 private:
  TokenSetTrace* NewTrace(int32_t frame);
  void ReleaseLattice();

  bool keep_phones_;
  std::set<int32_t> excluded_words_;
  TokenSetTrace* live_ = nullptr;
  std::unique_ptr<MemChunk> traces_;
  WordLatticeState* live_states_ = nullptr;
  MemChunk states_;
  LatticePruneHeap heap_;
  MemChunk arcs_;
  std::unique_ptr<MemChunk> scratch_chunk_;
  WordTokenSet* scratch_ = nullptr;
  std::vector<WordToken> merge_buffer_;
};

}  // namespace speech_decoder

#endif  // SPEECH_DECODER2_INTERNAL_TOKEN_SET_LATTICE_BACKTRACE_H_
