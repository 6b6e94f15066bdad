// Throughput of the 16-bit PCM decoder and the latency of one 160-byte chunk
// through the audio decoder stream, polling-thread hand-off included.
#include <memory>
#include <string>

#include "benchmark/benchmark.h"
#include "speech/vesko3/api/recognizer_session_params.pb.h"
#include "speech/vesko3/codecs/audio_decoder_stream.h"
#include "speech/vesko3/codecs/type_cast_stream_decoder.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/pipeline/data_queue_stream.h"

namespace vesko {
namespace {

std::string Pcm(size_t bytes) {
  std::string data(bytes, '\0');
  for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<char>(i * 37);
  return data;
}

void BM_Int16Decode(benchmark::State& state) {
  const std::string data = Pcm(state.range(0));
  TypeCastStreamDecoder<short> decoder;
  decoder.SetNumChannels(1);
  for (auto _ : state) {
    ChannelList out;
    decoder.Decode(reinterpret_cast<const uint8_t*>(data.data()),
                   static_cast<int>(data.size()), &out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(BM_Int16Decode)->Arg(160)->Arg(32000);

// Each iteration adds one 160-byte chunk to the input queue and reads its
// decoded vector, so the time is one round trip through the polling thread.
void BM_DecoderStreamChunkLatency(benchmark::State& state) {
  auto queue = std::make_shared<DataQueueStream>();
  AudioDecoderStream stream;
  Params params;
  auto* session = params.MutableExtension(RecognizerSessionParams::id);
  session->set_sample_rate(16000);
  session->set_channel_count(1);
  if (stream.Init(params).IsError() || stream.Connect(queue).IsError()) {
    state.SkipWithError("setup failed");
    return;
  }
  auto chunk = std::make_shared<String>(Pcm(160));
  for (auto _ : state) {
    queue->Add(chunk);
    ObjectPtr out;
    if (stream.Read(&out).IsError()) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(out.get());
  }
  queue->Close();
  ObjectPtr out;
  stream.Read(&out);
  stream.Close();
  state.SetBytesProcessed(state.iterations() * 160);
}
BENCHMARK(BM_DecoderStreamChunkLatency);

}  // namespace
}  // namespace vesko
