// A plain token-passing decoder for comparing the FST search against:
// the decoder graph is expanded to HMM states once, into a ConstFst whose
// emitting arcs name acoustic states (input label = acoustic state + 1),
// and the frame loop keeps one token per expanded state in a hash map,
// prunes with a plain beam around the previous frame's best, and follows
// input-epsilon arcs after every frame. No histogram, no lattice, no
// garbage collection: word histories are an append-only list.
//
// Expansion of a graph arc s -(p : w / c)-> d through HMM p with acoustic
// states h0 .. h(n-1): s -(h0 / c)-> E0, Ei -(hi / loop)-> Ei,
// Ei -(h(i+1) / next)-> E(i+1), E(n-1) -(eps : w / next + word)-> d; the
// word penalty applies to arcs with a word. These are the search's own
// costs for entering an arc, looping, moving on and leaving an arc.
#ifndef BENCH_REFERENCE_DECODER_H_
#define BENCH_REFERENCE_DECODER_H_

#include <algorithm>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "speech/decoder/interfaces/hmm_list.h"
#include "speech/decoder/interfaces/score_cache_interface.h"
#include "speech/portable/fst/nlp_fst.h"

namespace bench {

struct ReferencePenalties {
  float loop = 0;
  float next = 0;
  float word = 0;
};

inline std::unique_ptr<nlp_fst::StdConstFst> ExpandToHmmStates(
    const nlp_fst::StdFst& graph, const speech::HmmList& hmms,
    const ReferencePenalties& penalties) {
  using nlp_fst::StdArc;
  nlp_fst::StdVectorFst expanded;
  int32_t graph_states = 0;
  for (nlp_fst::StateIterator<nlp_fst::StdFst> s(graph); !s.Done(); s.Next()) {
    graph_states = std::max<int32_t>(graph_states, s.Value() + 1);
  }
  for (int32_t s = 0; s < graph_states; ++s) {
    expanded.AddState();
    expanded.SetFinal(s, graph.Final(s));
  }
  expanded.SetStart(graph.Start());
  for (int32_t s = 0; s < graph_states; ++s) {
    for (nlp_fst::ArcIterator<nlp_fst::StdFst> a(graph, s); !a.Done(); a.Next()) {
      const StdArc& arc = a.Value();
      const float word = arc.olabel != 0 ? penalties.word : 0.0f;
      if (arc.ilabel == 0) {
        expanded.AddArc(s, StdArc(0, arc.olabel, arc.weight.Value() + word,
                                  arc.nextstate));
        continue;
      }
      const speech::HmmEntry& hmm = hmms.GetHmm(arc.ilabel);
      if (hmm.num_states <= 0) continue;
      int32_t previous = -1;
      for (int32_t i = 0; i < hmm.num_states; ++i) {
        const int32_t e = expanded.AddState();
        const int32_t label = hmm.states[i] + 1;
        if (previous < 0) {
          expanded.AddArc(s, StdArc(label, 0, arc.weight, e));
        } else {
          expanded.AddArc(previous, StdArc(label, 0, penalties.next, e));
        }
        expanded.AddArc(e, StdArc(label, 0, penalties.loop, e));
        previous = e;
      }
      expanded.AddArc(previous, StdArc(0, arc.olabel, penalties.next + word,
                                       arc.nextstate));
    }
  }
  return std::make_unique<nlp_fst::StdConstFst>(expanded);
}

class ReferenceDecoder {
 public:
  ReferenceDecoder(const nlp_fst::StdConstFst* fst,
                   speech::ScoreCacheInterface* scores, float beam)
      : fst_(fst), scores_(scores), beam_(beam) {}

  void Reset() {
    current_.clear();
    histories_.clear();
    hyps_ = 0;
    current_[fst_->Start()] = Token{0.0f, -1};
    Close(&current_);
  }

  void ProcessFrame(int32_t frame) {
    float best = kInfinity;
    for (const auto& [state, token] : current_) best = std::min(best, token.cost);
    const float cutoff = best + beam_;
    next_.clear();
    for (const auto& [state, token] : current_) {
      if (!(token.cost < cutoff)) continue;
      for (nlp_fst::ArcIterator<nlp_fst::StdConstFst> a(*fst_, state); !a.Done();
           a.Next()) {
        const nlp_fst::StdArc& arc = a.Value();
        if (arc.ilabel == 0) continue;
        const float cost = token.cost + arc.weight.Value() +
                           scores_->GetScore(frame, arc.ilabel - 1);
        Relax(&next_, arc.nextstate, Token{cost, token.history});
      }
    }
    hyps_ += static_cast<int64_t>(next_.size());
    Close(&next_);
    current_.swap(next_);
  }

  // The words of the best token at a final state (with its final cost),
  // else of the best token; and that cost.
  std::pair<std::vector<int32_t>, float> OneBest() const {
    float best = kInfinity;
    int32_t history = -1;
    bool final_found = false;
    for (const auto& [state, token] : current_) {
      const float final_cost = fst_->Final(state).Value();
      const bool is_final = final_cost != nlp_fst::StdArc::Weight::Zero().Value();
      const float cost = token.cost + (is_final ? final_cost : 0.0f);
      if ((is_final && !final_found) || (is_final == final_found && cost < best)) {
        final_found = final_found || is_final;
        best = cost;
        history = token.history;
      }
    }
    std::vector<int32_t> words;
    for (int32_t h = history; h >= 0; h = histories_[h].previous) {
      words.push_back(histories_[h].word);
    }
    std::reverse(words.begin(), words.end());
    return {words, best};
  }

  // Active HMM-state hypotheses (tokens on emitting arcs' destinations
  // after each frame) since Reset.
  int64_t hyps() const { return hyps_; }

 private:
  static constexpr float kInfinity = 1e20f;
  struct Token {
    float cost;
    int32_t history;  // index into histories_, -1 before the first word
  };
  struct History {
    int32_t word;
    int32_t previous;
  };
  using TokenMap = std::unordered_map<int32_t, Token>;

  // True when the state's token got cheaper.
  static bool Relax(TokenMap* tokens, int32_t state, const Token& token) {
    auto [it, added] = tokens->try_emplace(state, token);
    if (added) return true;
    if (!(token.cost < it->second.cost)) return false;
    it->second = token;
    return true;
  }

  // Follows input-epsilon arcs until no token gets cheaper.
  void Close(TokenMap* tokens) {
    std::vector<int32_t> queue;
    for (const auto& [state, token] : *tokens) {
      const auto epsilons = fst_->NumInputEpsilons(state);
      if (epsilons > 0) queue.push_back(state);
    }
    while (!queue.empty()) {
      const int32_t state = queue.back();
      queue.pop_back();
      const Token token = tokens->at(state);
      for (nlp_fst::ArcIterator<nlp_fst::StdConstFst> a(*fst_, state); !a.Done();
           a.Next()) {
        const nlp_fst::StdArc& arc = a.Value();
        if (arc.ilabel != 0) continue;
        int32_t history = token.history;
        if (arc.olabel != 0) {
          history = static_cast<int32_t>(histories_.size());
          histories_.push_back(History{arc.olabel, token.history});
        }
        if (Relax(tokens, arc.nextstate,
                  Token{token.cost + arc.weight.Value(), history}) &&
            fst_->NumInputEpsilons(arc.nextstate) > 0) {
          queue.push_back(arc.nextstate);
        }
      }
    }
  }

  const nlp_fst::StdConstFst* fst_;
  speech::ScoreCacheInterface* scores_;
  float beam_;
  TokenMap current_;
  TokenMap next_;
  std::vector<History> histories_;
  int64_t hyps_ = 0;
};

}  // namespace bench

#endif  // BENCH_REFERENCE_DECODER_H_
