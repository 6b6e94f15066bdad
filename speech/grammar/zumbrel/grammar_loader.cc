#include "speech/grammar/zumbrel/grammar_loader.h"

#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "base/once.h"
#include "file/file.h"
#include "speech/common/error_codes.h"
#include "speech/grammar/zumbrel/far_stream_reader.h"
#include "speech/portable/fst/fst_image_check.h"
#include "speech/portable/fst/nlp_far.h"

namespace speech {
namespace zumbrel {
namespace {

nlp_fst::SymbolTable* byte_symbols = nullptr;
nlp_fst::SymbolTable* nonterminal_symbols = nullptr;
base::OnceControl symbols_once{base::kOnceInit};

void BuildSymbolTables() {
  auto* bytes = new nlp_fst::SymbolTable("<unspecified>");
  bytes->AddSymbol("<eps>", 0);
  bytes->AddSymbol("<sigma>", 1);
  bytes->AddSymbol("<rho>", 2);
  for (int c = 3; c < 256; ++c) bytes->AddSymbol(std::string(1, static_cast<char>(c)), c);
  auto* nonterminals = bytes->Copy();
  for (const char* name : {"ROOT", "INS_BEG", "INS_MID", "INS_END"}) {
    nonterminals->AddSymbol(name);
  }
  byte_symbols = bytes;
  nonterminal_symbols = nonterminals;
}

// Archive readers take the start state and the arcs' destinations as
// stored; composition would follow one past the last state.
bool StatesInRange(const nlp_fst::StdVectorFst& fst) {
  const int64_t states = fst.NumStates();
  const int64_t start = fst.Start();
  if (start != nlp_fst::kNoStateId && (start < 0 || start >= states)) return false;
  for (int64_t s = 0; s < states; ++s) {
    for (nlp_fst::ArcIterator<nlp_fst::StdVectorFst> it(fst, s); !it.Done(); it.Next()) {
      const int64_t next = it.Value().nextstate;
      if (next < 0 || next >= states) return false;
    }
  }
  return true;
}

Status CopyCurrentRule(nlp_fst::FarReader<nlp_fst::StdArc>* reader, const std::string& rule,
                       nlp_fst::StdVectorFst** fst) {
  if (!reader->Find(rule) || reader->GetFst() == nullptr) {
    return Status(GENERIC_GRAMMAR_SEMANTIC_ERROR, "Unable to find rule in far: " + rule);
  }
  const nlp_fst::StdFst& found = *reader->GetFst();
  auto copy = std::make_unique<nlp_fst::StdVectorFst>(found);
  if (!StatesInRange(*copy)) {
    return Status(GENERIC_GRAMMAR_SEMANTIC_ERROR, "Invalid rule in far: " + rule);
  }
  // The stored properties come from the archive and may contradict the
  // arcs (OpenFst's debug checks stop the process on that); the copy's are
  // computed from the arcs as they are needed.
  copy->SetProperties(0, nlp_fst::kTrinaryProperties);
  if (!copy->Properties(nlp_fst::kILabelSorted, true)) {
    nlp_fst::ArcSort(copy.get(), nlp_fst::StdILabelCompare());
  }
  *fst = copy.release();
  return Status::OK();
}

// Whether the STList archive in strm has the version OpenFst reads and
// every entry (its key, then an FST) lies within the file, each FST's counts
// fit (FstCountsFit) and the list ends with the empty key its writer adds;
// the FSTs are read to find where the next entry starts. (OpenFst's reader
// leaks itself when it fails on opening.)
bool ListEntriesFit(std::istream& strm, const std::string& path) {
  strm.seekg(0, std::ios::end);
  const std::streamoff end = strm.tellg();
  strm.seekg(0);
  int32_t magic = 0;
  int32_t version = 0;
  nlp_fst::ReadType(strm, &magic);
  nlp_fst::ReadType(strm, &version);
  if (!strm || magic != nlp_fst::kSTListMagicNumber || version != nlp_fst::kSTListFileVersion) {
    return false;
  }
  for (;;) {
    int32_t length = 0;
    nlp_fst::ReadType(strm, &length);
    const std::streamoff at = strm.tellg();
    if (!strm || length > end - at) return false;
    if (length <= 0) return true;
    strm.seekg(at + length);
    if (!speech::internal::FstCountsFit(strm)) return false;
    std::unique_ptr<nlp_fst::StdFst> entry(
        nlp_fst::StdFst::Read(strm, nlp_fst::FstReadOptions(path)));
    if (entry == nullptr || !strm) return false;
  }
}

}  // namespace

void InitTaggerSymbolTables() { base::CallOnce(&symbols_once, &BuildSymbolTables); }

const nlp_fst::SymbolTable& TaggerByteSymbols() {
  InitTaggerSymbolTables();
  return *byte_symbols;
}

const nlp_fst::SymbolTable& TaggerNonterminalSymbols() {
  InitTaggerSymbolTables();
  return *nonterminal_symbols;
}

int NonterminalLabel(const std::string& name) {
  InitTaggerSymbolTables();
  const int64_t ilabel = nonterminal_symbols->Find(name);
  CHECK(ilabel != nlp_fst::kNoSymbol) << "Unable to find label " << name;
  return static_cast<int>(ilabel);
}

Status LoadRuleFromFarReader(nlp_fst::FarReader<nlp_fst::StdArc>* reader,
                             const std::string& rule, nlp_fst::StdVectorFst** fst) {
  return CopyCurrentRule(reader, rule, fst);
}

Status LoadRuleFromFarFile(const std::string& path, const std::string& rule,
                           nlp_fst::StdVectorFst** fst) {
  const Status unable(GENERIC_GRAMMAR_SEMANTIC_ERROR, "Unable to load far file: " + path);
  // A FIFO or a device in place of the archive could block or never end.
  if (!file::IsRegularFile(path).ok()) return unable;
  // OpenFst's archive readers trust the file: the entry count of an STTable
  // index, the length of each key, the counts of each FST. An STTable file
  // is read by the checked stream reader; an STList archive or a single FST
  // is checked entry by entry before OpenFst opens it.
  std::ifstream stream(path, std::ios::in | std::ios::binary);
  if (!stream) return unable;
  if (nlp_fst::IsSTTable(path)) {
    STTableFarStreamReader<nlp_fst::StdArc, std::ifstream> reader(&stream);
    if (reader.Error()) return unable;
    return CopyCurrentRule(&reader, rule, fst);
  }
  if (!(nlp_fst::IsSTList(path) ? ListEntriesFit(stream, path)
                                : speech::internal::FstCountsFit(stream))) {
    return unable;
  }
  stream.close();
  std::unique_ptr<nlp_fst::FarReader<nlp_fst::StdArc>> reader(
      nlp_fst::FarReader<nlp_fst::StdArc>::Open(path));
  if (reader == nullptr || reader->Error()) return unable;
  return CopyCurrentRule(reader.get(), rule, fst);
}

Status LoadRuleFromFarData(std::string_view data, const std::string& rule,
                           nlp_fst::StdVectorFst** fst) {
  std::istringstream stream{std::string(data)};
  STTableFarStreamReader<nlp_fst::StdArc, std::istringstream> reader(&stream);
  if (reader.Error()) {
    return Status(GENERIC_GRAMMAR_SEMANTIC_ERROR, "Unable to load far data from string");
  }
  return CopyCurrentRule(&reader, rule, fst);
}

nlp_fst::StdFst* BuildEditedGrammar(nlp_fst::StdVectorFst* grammar,
                                    nlp_fst::StdVectorFst* ins_beg,
                                    nlp_fst::StdVectorFst* ins_mid,
                                    nlp_fst::StdVectorFst* ins_end) {
  InitTaggerSymbolTables();
  for (nlp_fst::StdVectorFst* part : {grammar, ins_beg, ins_mid, ins_end}) {
    part->SetInputSymbols(byte_symbols);
    part->SetOutputSymbols(nonterminal_symbols);
  }
  const int root = NonterminalLabel("ROOT");
  nlp_fst::ArcSort(grammar, nlp_fst::StdILabelCompare());
  std::vector<std::pair<int, const nlp_fst::StdFst*>> parts = {
      {root, grammar},
      {NonterminalLabel("INS_BEG"), ins_beg},
      {NonterminalLabel("INS_MID"), ins_mid},
      {NonterminalLabel("INS_END"), ins_end},
  };
  nlp_fst::ReplaceFstOptions<nlp_fst::StdArc> options(
      root, nlp_fst::REPLACE_LABEL_INPUT, nlp_fst::REPLACE_LABEL_NEITHER, nlp_fst::kNoLabel, 0);
  options.take_ownership = true;
  return new nlp_fst::ReplaceFst<nlp_fst::StdArc>(parts, options);
}

}  // namespace zumbrel
}  // namespace speech
