// An FST archive reader over an input stream holding an archive in the
// STTable layout: the magic and version, the entries (key, then an FST with
// its header), then one int64 offset per entry and the int64 entry count as
// the last 8 bytes. OpenFst's own readers open archives by file name only;
// this one serves archives that arrive as bytes.
#ifndef SPEECH_GRAMMAR_ZUMBREL_FAR_STREAM_READER_H_
#define SPEECH_GRAMMAR_ZUMBREL_FAR_STREAM_READER_H_

#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "base/logging.h"
#include "speech/portable/fst/fst_image_check.h"
#include "speech/portable/fst/nlp_far.h"
#include "speech/portable/fst/nlp_fst.h"

namespace speech {
namespace zumbrel {

template <class A, class S = std::istream>
class STTableFarStreamReader : public nlp_fst::FarReader<A> {
 public:
  using Arc = A;

  // The stream must outlive the reader. Callers use the reader only when
  // Error() is false.
  explicit STTableFarStreamReader(S* stream) : state_(new State) {
    state_->stream = stream;
    int32_t magic = 0;
    int32_t version = 0;
    nlp_fst::ReadType(*stream, &magic);
    nlp_fst::ReadType(*stream, &version);
    if (magic != nlp_fst::kSTTableMagicNumber) {
      LOG(ERROR) << "Wrong file type! expecting " << nlp_fst::kSTTableMagicNumber
                 << " got " << magic;
      state_->error = true;
      return;
    }
    if (version != nlp_fst::kSTTableFileVersion) {
      LOG(ERROR) << "Wrong file version!";
      state_->error = true;
      return;
    }
    if (!ReadIndex()) {
      LOG(ERROR) << "Error reading file!";
      state_->error = true;
      return;
    }
    if (state_->count == 0) return;
    Reset();
  }

  ~STTableFarStreamReader() override = default;

  void Reset() override {
    State& st = *state_;
    if (st.error || st.count == 0) return;
    st.index = 0;
    if (!ReadKey(0)) {
      LOG(ERROR) << "Error reading entry for key: " << st.key;
      st.error = true;
      return;
    }
    ReadFst();
  }

  bool Find(const std::string& key) override {
    Reset();
    while (!Done()) {
      if (state_->key == key) return true;
      Next();
    }
    return false;
  }

  bool Done() const override { return state_->error || state_->index == state_->count; }

  void Next() override {
    State& st = *state_;
    if (st.error) return;
    if (st.index + 1 >= st.count) {
      st.index = st.count;
      return;
    }
    if (!ReadKey(st.index + 1)) {
      LOG(ERROR) << "Error reading file!";
      st.error = true;
      return;
    }
    if (ReadFst()) ++st.index;
  }

  const std::string& GetKey() const override { return state_->key; }
  const nlp_fst::Fst<Arc>* GetFst() const override { return state_->fst.get(); }
  nlp_fst::FarType Type() const override { return nlp_fst::FarType::STTABLE; }
  bool Error() const override { return state_->error; }

 private:
  struct State {
    S* stream = nullptr;
    int64_t count = 0;
    int64_t index = 0;
    std::vector<int64_t> positions;
    std::string key;
    std::unique_ptr<nlp_fst::Fst<Arc>> fst;
    bool error = false;
  };

  // Reads the entry count and the offsets. The count comes from outside
  // bytes: it must fit the stream between the header and the count itself,
  // and every offset must lie inside the stream, before anything is
  // allocated for it.
  bool ReadIndex() {
    S& strm = *state_->stream;
    strm.seekg(0, std::ios::end);
    const std::streamoff size = strm.tellg();
    constexpr int64_t kHeader = 2 * sizeof(int32_t);
    constexpr int64_t kWord = sizeof(int64_t);
    if (!strm || size < kHeader + kWord) return false;
    strm.seekg(size - kWord);
    int64_t count = 0;
    nlp_fst::ReadType(strm, &count);
    if (!strm || count < 0 || count > (size - kHeader - kWord) / kWord) return false;
    state_->positions.reserve(count);
    strm.seekg(size - kWord * (count + 1));
    for (int64_t i = 0; i < count && strm; ++i) {
      int64_t position = 0;
      nlp_fst::ReadType(strm, &position);
      if (position < kHeader || position >= size) return false;
      state_->positions.push_back(position);
    }
    if (!strm) return false;
    state_->count = count;
    return true;
  }

  // Seeks to entry i and reads its key; the key's length must fit the stream.
  bool ReadKey(int64_t i) {
    S& strm = *state_->stream;
    strm.seekg(state_->positions[i]);
    int32_t length = 0;
    nlp_fst::ReadType(strm, &length);
    if (!strm || length < 0) return false;
    const std::streamoff at = strm.tellg();
    strm.seekg(0, std::ios::end);
    const std::streamoff end = strm.tellg();
    strm.seekg(at);
    if (!strm || length > end - at) return false;
    state_->key.resize(length);
    strm.read(state_->key.data(), length);
    return static_cast<bool>(strm);
  }

  // Replaces the current FST by the one at the stream's position. Its header
  // and counts are checked against the stream first. False (error latched)
  // on failure.
  bool ReadFst() {
    State& st = *state_;
    S& strm = *st.stream;
    st.fst.reset();
    if (speech::internal::HeaderFits(strm) && speech::internal::FstCountsFit(strm) &&
        VectorStatesFit(strm)) {
      st.fst.reset(nlp_fst::Fst<Arc>::Read(strm, nlp_fst::FstReadOptions("<unspecified>")));
    }
    if (st.fst == nullptr) {
      st.error = true;
      return false;
    }
    if (!strm) {
      LOG(ERROR) << "Error reading entry for key: " << st.key;
      st.error = true;
      return false;
    }
    return true;
  }

  // OpenFst's vector reader reserves each state's arcs by the count stored
  // with the state. True when, for a "vector" FST of standard arcs at the
  // stream's position, every state's arc count fits the bytes left after
  // it; true for other types. The stream is back at its position.
  static bool VectorStatesFit(S& strm) {
    const std::streamoff start = strm.tellg();
    nlp_fst::FstHeader hdr;
    bool fits = hdr.Read(strm, "<unspecified>") && speech::internal::SkipSymbolTables(strm, hdr);
    if (fits && hdr.FstType() == "vector" && hdr.ArcType() == nlp_fst::StdArc::Type()) {
      std::streamoff at = strm.tellg();
      strm.seekg(0, std::ios::end);
      const std::streamoff end = strm.tellg();
      constexpr int64_t kArcBytes = sizeof(nlp_fst::StdArc);
      const int64_t states = hdr.NumStates();
      for (int64_t s = 0; fits && (states == -1 || s < states) && at < end; ++s) {
        strm.seekg(at);
        float final_weight = 0;
        int64_t arcs = 0;
        nlp_fst::ReadType(strm, &final_weight);
        nlp_fst::ReadType(strm, &arcs);
        if (!strm) {
          // The reader stops here too: a short state ends an open count and
          // fails a stated one.
          fits = states == -1;
          break;
        }
        at = strm.tellg();
        fits = arcs >= 0 && arcs <= (end - at) / kArcBytes;
        if (fits) at += arcs * kArcBytes;
      }
    }
    strm.clear();
    strm.seekg(start);
    return fits && static_cast<bool>(strm);
  }

  std::unique_ptr<State> state_;
};

}  // namespace zumbrel
}  // namespace speech

#endif  // SPEECH_GRAMMAR_ZUMBREL_FAR_STREAM_READER_H_
