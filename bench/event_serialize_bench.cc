// Serializing a final recognition event the size of a 60 s utterance's, as
// the JNI layer does for every event, linked from the messages alone.
//
// The event carries what a final result of the example recognizer carries
// by default (alignments on): one hypothesis with its state, phone and word
// alignments. Timed, median over the runs (microseconds):
//   - ByteSizeLong alone (one reflective walk over the message);
//   - ByteSizeLong, then SerializeToArray (which sizes the message again);
//   - ByteSizeLong, then SerializeWithCachedSizesToArray (the JNI layer's
//     way: sized once);
//   - SerializeAsString.
//
// Usage: event_serialize_bench [state_segments phone_segments word_segments [runs]]
//        (run it on one core: taskset -c 0)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "speech/vesko3/api/recognizer.pb.h"

namespace {

using Clock = std::chrono::steady_clock;

void Fill(int segments, int frames_each, const std::string& kind, AlignmentProto* align) {
  align->set_frame_duration(0.01f);
  align->set_total_cost(1234.5f);
  align->set_am_cost(1000.25f);
  align->set_lm_cost(234.25f);
  align->set_itable_checksum("");
  align->set_otable_checksum("");
  align->set_itable_filename("");
  align->set_otable_filename("");
  align->set_word_label_position(AlignmentProto::WORD_INITIAL);
  for (int i = 0; i < segments; ++i) {
    AlignmentProto::Segment* s = align->add_segment();
    s->set_start(int64_t{i} * frames_each);
    s->set_end(int64_t{i + 1} * frames_each);
    s->set_cost(3.5f + i % 13);
    s->set_am_cost(3.25f + i % 11);
    s->set_lm_cost(i % 7 == 0 ? 2.5f : 0.0f);
    s->set_confidence(1.0f);
    s->set_ilabel(1 + i % 120);
    s->set_olabel(i % 5 == 0 ? 1 + i % 40 : 0);
    s->set_ilabel_str(kind + std::to_string(i % 40) + "_" + std::to_string(i % 3));
    s->set_olabel_str(i % 5 == 0 ? "w" + std::to_string(i % 40) : "");
  }
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int states = argc > 3 ? std::atoi(argv[1]) : 1800;
  const int phones = argc > 3 ? std::atoi(argv[2]) : 600;
  const int words = argc > 3 ? std::atoi(argv[3]) : 120;
  const int runs = argc > 4 ? std::atoi(argv[4]) : 201;

  vesko::RecognitionEvent event;
  event.set_event_type(vesko::RecognitionEvent::RECOGNITION_COMPLETED);
  event.set_status(vesko::STATUS_SUCCESS);
  vesko::RecognitionResult* result = event.mutable_result();
  result->set_start_time_usec(0);
  result->set_end_time_usec(60000000);
  vesko::Hypothesis* hyp = result->add_hypothesis();
  std::string text;
  for (int i = 0; i < words; ++i) text += (i ? " w" : "w") + std::to_string(i % 40);
  hyp->set_text(text);
  Fill(states, 6000 / std::max(states, 1), "s", hyp->mutable_state_align());
  Fill(phones, 6000 / std::max(phones, 1), "p", hyp->mutable_phone_align());
  Fill(words, 6000 / std::max(words, 1), "w", hyp->mutable_word_align());
  hyp->set_speech_end_time_usec(59000000);

  const size_t bytes = event.ByteSizeLong();
  std::string buffer(bytes, '\0');
  auto* out = reinterpret_cast<uint8_t*>(&buffer[0]);
  std::vector<double> size_only, twice, once, as_string;
  for (int r = 0; r < runs; ++r) {
    auto t = Clock::now();
    auto lap = [&t](std::vector<double>* into) {
      const auto now = Clock::now();
      into->push_back(std::chrono::duration<double, std::micro>(now - t).count());
      t = now;
    };
    volatile size_t sink = event.ByteSizeLong();
    lap(&size_only);
    sink = event.ByteSizeLong();
    if (!event.SerializeToArray(out, static_cast<int>(sink))) return 1;
    lap(&twice);
    sink = event.ByteSizeLong();
    if (event.SerializeWithCachedSizesToArray(out) != out + sink) return 1;
    lap(&once);
    sink = event.SerializeAsString().size();
    lap(&as_string);
  }
  std::printf("final event: %zu bytes (state/phone/word segments %d/%d/%d), %d runs\n", bytes,
              states, phones, words, runs);
  std::printf("  ByteSizeLong alone                                 median %8.1f us\n",
              Median(size_only));
  std::printf("  ByteSizeLong + SerializeToArray (sized twice)      median %8.1f us\n",
              Median(twice));
  std::printf("  ByteSizeLong + SerializeWithCachedSizesToArray     median %8.1f us\n",
              Median(once));
  std::printf("  SerializeAsString                                  median %8.1f us\n",
              Median(as_string));
  return 0;
}
