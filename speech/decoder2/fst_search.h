// The frame-synchronous FST search as the decoder drives it.
//
// FstSearch owns the three collaborators of one search: the search space
// (all per-frame work), the backtrace (where every token came from) and, when
// it created one by class name, the inspector. Init chooses and wires them;
// afterwards every call goes to the search space.
//
// Calling order: construct; Init (again whenever parameters or graph
// change; the search must not be used after a failed Init); per utterance
// Reset (or, between segments, ResumeSearch), ProcessFrame once per frame
// in increasing order, GetResult and GetNBest at any time between frames,
// Finalize at the end. Results point
// into the backtrace's traces and are valid until the next Reset, garbage
// collection or Init. One thread drives a search; nothing is locked.
#ifndef SPEECH_DECODER2_FST_SEARCH_H_
#define SPEECH_DECODER2_FST_SEARCH_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "speech/common/status.h"
#include "speech/decoder/interfaces/hmm_list.h"
#include "speech/decoder/interfaces/score_cache_interface.h"
#include "speech/decoder2/backtrace.h"
#include "speech/decoder2/decoder_frame.h"
#include "speech/decoder2/decoder_graph.h"
#include "speech/decoder2/epsilon_words.h"
#include "speech/decoder2/frame_score_window.h"
#include "speech/decoder2/fst_search_params.pb.h"
#include "speech/decoder2/fst_search_result.h"
#include "speech/decoder2/inspector.h"
#include "speech/decoder2/search_space.h"

namespace speech_decoder {

class RescoringComponents;
class RescoringReachability;
class FstTupleStateMapper;

// What the caller lends the search for Init; nothing here is freed by it.
struct FstSearchOptions {
  // The graph, score cache and epsilon words must be non-null (fatal); the
  // HMM list may be null (only the HMM-expanding search space needs it).
  FstSearchOptions(DecoderGraph* decoder_graph,
                   speech::ScoreCacheInterface* score_cache,
                   const EpsilonWordSet* epsilon_words,
                   const speech::HmmList* hmm_list);

  DecoderGraph* decoder_graph;
  const EpsilonWordSet* epsilon_words;
  const speech::HmmList* hmm_list;
  speech::ScoreCacheInterface* score_cache;
  FrameScoreWindow* frame_score_window = nullptr;
  Inspector* inspector = nullptr;
  RescoringComponents* rescoring_components = nullptr;
  const RescoringReachability* rescoring_reachability = nullptr;
  const FstTupleStateMapper* tuple_state_mapper = nullptr;
};

class FstSearchInterface {
 public:
  virtual ~FstSearchInterface() = default;

  virtual speech::Res Init(const FstSearchParams& params,
                           const FstSearchOptions& options) = 0;
  virtual void Reset() = 0;
  virtual void ResumeSearch() = 0;
  virtual void ProcessFrame(const DecoderFrame& frame) = 0;
  virtual void KeepHypothesesWithWordPrefix(
      const std::vector<int32_t>& words) = 0;
  virtual void GetResult(bool close_paths, FstSearchResult* result) = 0;
  virtual void GetNBest(int32_t n, bool include_final_states,
                        std::vector<std::pair<Trace*, int32_t>>* out) = 0;
  virtual void Finalize() = 0;
};

class FstSearch : public FstSearchInterface {
 public:
  FstSearch() = default;
  // Deletes the inspector it created, then the backtrace, then the search
  // space.
  ~FstSearch() override;
  FstSearch(const FstSearch&) = delete;
  FstSearch& operator=(const FstSearch&) = delete;

  // Creates the backtrace for the response type, lets the graph create the
  // search space, wires the inspector (the options' one, else one created
  // by the process-wide class name) and initialises the search space.
  // Failures are INITIALIZATION_ERROR statuses ("unknown response type",
  // "unknown decoder graph type" unless the graph names why it gives no
  // search space, "unknown inspector class", "cannot initialize without a
  // scorer", "cannot initialize without a backtrace") or the search space's
  // own.
  speech::Res Init(const FstSearchParams& params,
                   const FstSearchOptions& options) override;
  void Reset() override;
  // Restarts the search space at the graph state of its cheapest token (a
  // plain Reset without one).
  void ResumeSearch() override;
  void ProcessFrame(const DecoderFrame& frame) override;
  // The search space's graph fault (AbstractSearchSpace::GraphStatus).
  speech::Res GraphStatus() const { return search_space_->GraphStatus(); }
  void KeepHypothesesWithWordPrefix(const std::vector<int32_t>& words) override;
  // Fills the result's traces (best first), costs and final flag, and
  // points it at this search's backtrace.
  void GetResult(bool close_paths, FstSearchResult* result) override;
  // Empties *out; for n >= 1 fills it with the n cheapest state tokens, in
  // heap order (costliest first), not sorted.
  void GetNBest(int32_t n, bool include_final_states,
                std::vector<std::pair<Trace*, int32_t>>* out) override;
  void Finalize() override;

  // The class name of the inspector that Init creates when the options
  // carry none; empty (no inspector) unless set. Set it only while no
  // search is being initialised.
  static void SetInspectorClassName(const std::string& name);
  static const std::string& InspectorClassName();

  Backtrace* backtrace() const { return backtrace_; }
  AbstractSearchSpace* search_space() const { return search_space_; }

 private:
  AbstractSearchSpace* search_space_ = nullptr;
  Backtrace* backtrace_ = nullptr;
  Inspector* inspector_ = nullptr;  // only one created by name
};

}  // namespace speech_decoder

#endif  // SPEECH_DECODER2_FST_SEARCH_H_
