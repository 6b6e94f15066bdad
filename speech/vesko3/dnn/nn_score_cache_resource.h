// The session resources "NNScoreCache", "NNIntegerScoreCache" (caches that
// evaluate a "NeuralNet" resource) and "NNBatchScoreCache",
// "NNBatchIntegerScoreCache" (caches of costs precomputed into the frames),
// each held by the session's manager as a
// std::shared_ptr<speech::ScoreCacheInterface>.
//
// INITIALIZATION_ERROR refuses what the caches could not run with: a
// micro_batch_size below 1; an lm_weight that is not positive or whose scale
// is not finite (or, integer, beyond int32); a net of at most two outputs; an
// integer cache over a net whose integer output columns the cores do not
// compute (without precompute_all: a FLOAT net, a non-LINEAR output layer, or
// an output layer that reads the input layer); an integer cache whose net's
// 1 / OutputScale is not finite or beyond int32.
#ifndef SPEECH_VESKO3_DNN_NN_SCORE_CACHE_RESOURCE_H_
#define SPEECH_VESKO3_DNN_NN_SCORE_CACHE_RESOURCE_H_

#include <string>

#include "speech/vesko3/dnn/neural_net.h"
#include "speech/vesko3/dnn/nn_batch_score_cache.h"
#include "speech/vesko3/dnn/nn_score_cache.h"
#include "speech/vesko3/resource/resource_builder.h"

namespace vesko {

// OK when an integer score cache can read integer outputs of net; who names
// the caller in the message.
Res CheckIntegerOutputs(const NeuralNet& net, const std::string& who);

template <typename P>
Res CreateNNScoreCache(const Params& params, const ResourceManager& manager,
                       NeuralNetScoreCache<P>** out);
template <typename P>
Res CreateNNBatchScoreCache(const Params& params, const ResourceManager& manager,
                            NNBatchScoreCache<P>** out);

class NNScoreCacheSessionResourceBuilder
    : public SessionResourceBuilderBase<NeuralNetScoreCache<FloatScoreCacheParamType>,
                                        speech::ScoreCacheInterface> {
 public:
  NNScoreCacheSessionResourceBuilder();
};

class NNIntegerScoreCacheSessionResourceBuilder
    : public SessionResourceBuilderBase<
          NeuralNetScoreCache<IntegerScoreCacheParamType>,
          speech::ScoreCacheInterface> {
 public:
  NNIntegerScoreCacheSessionResourceBuilder();
};

class NNBatchScoreCacheSessionResourceBuilder
    : public SessionResourceBuilderBase<NNBatchScoreCache<FloatScoreCacheParamType>,
                                        speech::ScoreCacheInterface> {
 public:
  NNBatchScoreCacheSessionResourceBuilder();
};

class NNBatchIntegerScoreCacheSessionResourceBuilder
    : public SessionResourceBuilderBase<
          NNBatchScoreCache<IntegerScoreCacheParamType>,
          speech::ScoreCacheInterface> {
 public:
  NNBatchIntegerScoreCacheSessionResourceBuilder();
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_DNN_NN_SCORE_CACHE_RESOURCE_H_
