// speech::ScoreCacheAdapter<T, Base>: implements both typed score reads of
// ScoreCacheInterface for a cache whose native score type T is float or
// int. Base is ScoreCacheInterface or an intermediate abstract cache. Reading
// the other type is a fatal "mismatch in score type".
#ifndef SPEECH_DECODER_SCORE_CACHE_SCORE_CACHE_ADAPTER_H_
#define SPEECH_DECODER_SCORE_CACHE_SCORE_CACHE_ADAPTER_H_

#include <cstdint>
#include <type_traits>

#include "base/logging.h"
#include "speech/decoder/interfaces/score_cache_interface.h"

namespace speech {

template <typename T, typename Base>
class ScoreCacheAdapter : public Base {
  static_assert(std::is_same<T, float>::value || std::is_same<T, int>::value,
                "score type must be float or int");

 public:
  static constexpr bool kInteger = std::is_same<T, int>::value;

  // The cache's native score.
  virtual T GetTypedScore(int32_t frame, int32_t state) = 0;
  // The native scale of integer scores; 1 for float caches.
  virtual int32_t ScoreScale() const { return 1; }

  float GetScore(int32_t frame, int32_t state) override {
    if (kInteger) {
      CHECK(false) << "mismatch in score type";
      return ScoreCacheInterface::kImpossibleScore;
    }
    return static_cast<float>(GetTypedScore(frame, state));
  }
  int32_t GetIntegerScore(int32_t frame, int32_t state) override {
    if (!kInteger) {
      CHECK(false) << "mismatch in score type";
      return ScoreCacheInterface::kImpossibleIntegerScore;
    }
    return static_cast<int32_t>(GetTypedScore(frame, state));
  }
  int32_t IntegerScoreScale() const override {
    return kInteger ? ScoreScale() : 1;
  }
  bool UsesIntegerScores() const override { return kInteger; }
};

}  // namespace speech

#endif  // SPEECH_DECODER_SCORE_CACHE_SCORE_CACHE_ADAPTER_H_
