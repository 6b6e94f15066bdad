// nlp_fst::RelabeledAcceptorCompactor: an arc compactor of transducers whose
// output label is a fixed function of the input label. Each arc is stored as
// an acceptor arc (input label, weight, next state: 12 bytes); the output
// labels live in one table indexed by input label (-1: never seen), which
// compaction fills and copies of the FST share.
//
// The FST type is "compact_relabeled_acceptor", for standard and log arcs.
// Compaction refuses an input label below -1 and an input label seen with two
// output labels; the registered converter then gives no FST. An element whose
// label lies beyond the table (only a damaged file has one) expands with
// output label -1.
//
// Compactor data in a file: int32 version 1, int64 table size n, n int32
// output labels.
#ifndef SPEECH_FST_COMPACT_RELABELED_ACCEPTOR_FST_H_
#define SPEECH_FST_COMPACT_RELABELED_ACCEPTOR_FST_H_

#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "speech/portable/fst/nlp_fst.h"

namespace nlp_fst {

namespace relabeled_acceptor_internal {

void LogNegativeLabel();
void LogConflict(int64_t ilabel, int64_t olabel, int64_t recorded);
void LogWrongVersion(int32_t version);
// Reads n int32 values, growing the vector only as bytes arrive.
bool ReadTable(std::istream& strm, int64_t n, std::vector<int32_t>* table);

}  // namespace relabeled_acceptor_internal

template <class A>
class RelabeledAcceptorCompactor {
 public:
  using Arc = A;
  using Label = typename Arc::Label;
  using StateId = typename Arc::StateId;
  using Weight = typename Arc::Weight;
  using Element = std::pair<std::pair<Label, Weight>, StateId>;

  static constexpr int32_t kFileVersion = 1;

  RelabeledAcceptorCompactor() : state_(std::make_shared<State>()) {}

  Element Compact(StateId, const Arc& arc) const {
    const Label i = arc.ilabel;
    if (i < kNoLabel) {
      relabeled_acceptor_internal::LogNegativeLabel();
      state_->error = true;
    } else if (i != kNoLabel) {
      std::vector<Label>& table = state_->table;
      while (static_cast<Label>(table.size()) <= i) table.push_back(kNoLabel);
      if (table[i] == kNoLabel) {
        table[i] = arc.olabel;
      } else if (table[i] != arc.olabel) {
        relabeled_acceptor_internal::LogConflict(i, arc.olabel, table[i]);
        state_->error = true;
      }
    }
    return Element(std::make_pair(i, arc.weight), arc.nextstate);
  }

  Arc Expand(StateId, const Element& e, uint8_t flags = kArcValueFlags) const {
    const Label i = e.first.first;
    Label o = kNoLabel;
    if ((flags & kArcOLabelValue) && i != kNoLabel) {
      const std::vector<Label>& table = state_->table;
      // One compare keeps a damaged file's label inside the table.
      if (static_cast<uint64_t>(static_cast<uint32_t>(i)) < table.size()) o = table[i];
    }
    return Arc(i, o, e.first.second, e.second);
  }

  constexpr ssize_t Size() const { return -1; }
  constexpr uint64_t Properties() const { return 0; }
  // OpenFst asks after compacting: a refused arc makes the FST incompatible.
  bool Compatible(const Fst<Arc>&) const { return !state_->error; }
  bool Error() const { return state_->error; }

  static const std::string& Type() {
    static const std::string* const type = new std::string("relabeled_acceptor");
    return *type;
  }

  bool Write(std::ostream& strm) const {
    const std::vector<Label>& table = state_->table;
    WriteType(strm, kFileVersion);
    WriteType(strm, static_cast<int64_t>(table.size()));
    if (!table.empty()) {
      strm.write(reinterpret_cast<const char*>(table.data()), table.size() * sizeof(Label));
    }
    return static_cast<bool>(strm);
  }

  static RelabeledAcceptorCompactor* Read(std::istream& strm) {
    int32_t version = 0;
    ReadType(strm, &version);
    if (!strm) return nullptr;
    if (version != kFileVersion) {
      relabeled_acceptor_internal::LogWrongVersion(version);
      return nullptr;
    }
    int64_t n = 0;
    ReadType(strm, &n);
    auto* compactor = new RelabeledAcceptorCompactor;
    if (!strm || !relabeled_acceptor_internal::ReadTable(strm, n, &compactor->state_->table)) {
      delete compactor;
      return nullptr;
    }
    return compactor;
  }

  const std::vector<Label>& table() const { return state_->table; }

 private:
  static_assert(sizeof(Label) == sizeof(int32_t), "int32 labels");
  // Shared by the copies of the compactor (and so of the FST).
  struct State {
    std::vector<Label> table;
    bool error = false;
  };
  std::shared_ptr<State> state_;
};

template <class Arc>
using CompactRelabeledAcceptorFst =
    CompactArcFst<Arc, RelabeledAcceptorCompactor<Arc>, uint32_t>;
using StdCompactRelabeledAcceptorFst = CompactRelabeledAcceptorFst<StdArc>;
using LogCompactRelabeledAcceptorFst = CompactRelabeledAcceptorFst<LogArc>;

static_assert(sizeof(RelabeledAcceptorCompactor<StdArc>::Element) == 12, "12-byte elements");

// The compact FST of fst, or null when fst is not a relabeled acceptor or
// has a label below -1 (the reason is logged). What the registered converter
// gives.
template <class Arc>
CompactRelabeledAcceptorFst<Arc>* ConvertToRelabeledAcceptor(const Fst<Arc>& fst);

extern template CompactRelabeledAcceptorFst<StdArc>* ConvertToRelabeledAcceptor(
    const Fst<StdArc>& fst);
extern template CompactRelabeledAcceptorFst<LogArc>* ConvertToRelabeledAcceptor(
    const Fst<LogArc>& fst);

}  // namespace nlp_fst

#endif  // SPEECH_FST_COMPACT_RELABELED_ACCEPTOR_FST_H_
