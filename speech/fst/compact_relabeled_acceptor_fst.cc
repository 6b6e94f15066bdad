/*
 * Supports the compact relabeled-acceptor FST with its error logging, table reading, checked
 * conversion and registration by type name. Conversion compacts the source first and asks for
 * errors afterwards, since a bad arc is only discovered on the way. The registered converter uses
 * the same path, so both refuse the same inputs.
 */
#include "speech/fst/compact_relabeled_acceptor_fst.h"

#include <algorithm>

#include "base/logging.h"

namespace nlp_fst {

namespace relabeled_acceptor_internal {

void LogNegativeLabel() {
  LOG(ERROR) << "RelabeledAcceptorCompactor::Compact: negative labels" << " not supported";
}

void LogConflict(int64_t ilabel, int64_t olabel, int64_t recorded) {
  LOG(ERROR) << "RelabeledAcceptorCompactor::Compact: input Fst "
             << " is not a relabeled acceptor (" << "ilabel = " << ilabel
             << ", olabel = " << olabel << " <> " << recorded << ")";
}

void LogWrongVersion(int32_t version) {
  LOG(ERROR) << "RelabeledAcceptorCompactor::Read: wrong file version: " << version
             << ", expecting: " << 1;
}

bool ReadTable(std::istream& strm, int64_t n, std::vector<int32_t>* table) {
  if (n < 0) return false;
  constexpr int64_t kChunk = int64_t{1} << 18;
  table->clear();
  while (static_cast<int64_t>(table->size()) < n) {
    const int64_t at = static_cast<int64_t>(table->size());
    // Reading in steps keeps a false size from causing one huge allocation. For n = 600000 the
    // steps are 262144, 262144 and 75712 values.
    const int64_t more = std::min(kChunk, n - at);
    table->resize(at + more);
    strm.read(reinterpret_cast<char*>(table->data() + at), more * sizeof(int32_t));
    if (!strm) return false;
  }
  return true;
}

}  // namespace relabeled_acceptor_internal

template <class Arc>
CompactRelabeledAcceptorFst<Arc>* ConvertToRelabeledAcceptor(const Fst<Arc>& fst) {
  using F = CompactRelabeledAcceptorFst<Arc>;
  // Held here as well as by the FST, so that its error flag can be read after compaction.
  auto compactor = std::make_shared<RelabeledAcceptorCompactor<Arc>>();
  auto converted = std::make_unique<F>(
      fst, std::make_shared<typename F::Compactor>(fst, compactor));
  if (compactor->Error() || converted->Properties(kError, false)) return nullptr;
  // The caller owns the returned FST.
  return converted.release();
}

// The header declares these instantiations extern, so a further arc type needs a line in both
// places.
template CompactRelabeledAcceptorFst<StdArc>* ConvertToRelabeledAcceptor(const Fst<StdArc>& fst);
template CompactRelabeledAcceptorFst<LogArc>* ConvertToRelabeledAcceptor(const Fst<LogArc>& fst);

namespace {

template <class Arc>
Fst<Arc>* ReadRelabeledAcceptor(std::istream& strm, const FstReadOptions& opts) {
  return CompactRelabeledAcceptorFst<Arc>::Read(strm, opts);
}

template <class Arc>
Fst<Arc>* ConvertRelabeledAcceptor(const Fst<Arc>& fst) {
  return ConvertToRelabeledAcceptor(fst);
}

// "compact_relabeled_acceptor" for OpenFst's generic reader and fst::Convert,
// whose converter gives no FST for a source that is not a relabeled acceptor.
template <class Arc>
struct Registration {
  Registration() {
    // An empty FST is built just to obtain the type name used as the key.
    FstRegister<Arc>::GetRegister()->SetEntry(
        CompactRelabeledAcceptorFst<Arc>().Type(),
        FstRegisterEntry<Arc>(&ReadRelabeledAcceptor<Arc>, &ConvertRelabeledAcceptor<Arc>));
  }
};

// Constructing these objects at static initialisation performs the registration.
const Registration<StdArc> kStdRegistration;
const Registration<LogArc> kLogRegistration;

}  // namespace
}  // namespace nlp_fst
