// The read-only symbol tables (memory-mapped and marisa-trie) and their
// resource factories.
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "file/file.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/portable/core/test_log_capture.h"
#include "speech/portable/fst/compact/marisa_symbol_table.h"
#include "speech/portable/marisa/marisa_trie.h"
#include "speech/portable/mirrordata/string.h"
#include "speech/portable/mirrordata/writer.h"
#include "speech/vesko3/fst/mmap_symbol_table.h"
#include "speech/vesko3/resource/symbol_table_params.pb.h"
#include "speech/vesko3/resource/marisa_symbol_table_resource.h"
#include "speech/vesko3/resource/mmap_symbol_table_resource.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/resource/resource.pb.h"

namespace {

using nlp_fst::MMapSymbolTable;
using speech::MarisaSymbolTable;
using speech::MarisaTrie;

std::string Int32(int32_t v) {
  return std::string(reinterpret_cast<const char*>(&v), 4);
}

// A "mstv_" file image of the symbols of keys 0..N-1 (version as given; no
// version chunk when it is negative).
std::string MMapImage(const std::vector<std::string>& symbols,
                      int32_t version = 1) {
  std::string offsets = Int32(static_cast<int32_t>(symbols.size() + 1)) +
                        std::string(12, '\0');
  std::string text;
  offsets += Int32(0);
  for (const std::string& s : symbols) {
    text += s;
    offsets += Int32(static_cast<int32_t>(text.size()));
  }
  std::string image;
  if (version >= 0) mirrordata::AppendChunk("mstv_", Int32(version), &image);
  mirrordata::AppendChunk("i_", offsets, &image);
  mirrordata::AppendChunk("s_", mirrordata::SerializeString(text), &image);
  return image;
}

class ReadOnlySymbolTableTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(testing::TempDir()) /
           ("read_only_symbol_table_" +
            std::string(
                testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& contents) {
    const std::string path = (dir_ / name).string();
    EXPECT_TRUE(file::SetContents(path, contents).ok());
    return path;
  }

  std::filesystem::path dir_;
};

TEST_F(ReadOnlySymbolTableTest, MMapLookups) {
  const std::string path =
      Write("t.mst", MMapImage({"<eps>", "a", "ab", "b", "zz"}));
  std::unique_ptr<MMapSymbolTable> table(MMapSymbolTable::Read(path));
  ASSERT_NE(table, nullptr);
  EXPECT_TRUE(speech::ReadOnlySymbolTable::IsReadOnly(table.get()));
  struct KeyCase {
    int64_t key;
    const char* symbol;
  };
  for (const KeyCase& c : std::vector<KeyCase>{{0, "<eps>"}, {1, "a"},
                                               {4, "zz"}, {5, ""}, {-1, ""}}) {
    EXPECT_EQ(table->Find(c.key), c.symbol) << c.key;
  }
  struct SymbolCase {
    const char* symbol;
    int64_t key;
  };
  for (const SymbolCase& c : std::vector<SymbolCase>{
           {"<eps>", 0}, {"a", 1}, {"ab", 2}, {"b", 3}, {"zz", 4},
           {"abc", -1},  // a stored symbol is a prefix of the query
           {"z", -1},    // the query is a prefix of a stored symbol
           {"", -1},     {"q", -1}}) {
    EXPECT_EQ(table->Find(c.symbol), c.key) << c.symbol;
    EXPECT_EQ(table->Find(std::string(c.symbol)), c.key) << c.symbol;
  }
  // Member tests agree with the lookups.
  EXPECT_TRUE(table->Member(4));
  EXPECT_FALSE(table->Member(5));
  EXPECT_TRUE(table->Member("ab"));
  EXPECT_FALSE(table->Member("abc"));
  EXPECT_GT(table->Prefetch(nullptr), 0u);
}

TEST_F(ReadOnlySymbolTableTest, MMapOutOfOrderKeysMissButKeysStillResolve) {
  std::unique_ptr<MMapSymbolTable> table(MMapSymbolTable::Read(
      Write("t.mst", MMapImage({"e", "d", "c", "b", "a"}))));
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->Find(1), "d");
  EXPECT_EQ(table->Find("a"), -1);
  EXPECT_EQ(table->Find("e"), 0);
}

TEST_F(ReadOnlySymbolTableTest, MMapReadFailures) {
  struct Case {
    const char* name;
    std::string contents;  // empty: no file
    const char* message;
    bool read;
  };
  // A table of the text "xy" with the given offsets.
  auto with_offsets = [](const std::vector<int32_t>& offsets) {
    std::string entries;
    for (int32_t o : offsets) entries += Int32(o);
    std::string image;
    mirrordata::AppendChunk("mstv_", Int32(1), &image);
    mirrordata::AppendChunk(
        "i_", Int32(offsets.size()) + std::string(12, '\0') + entries, &image);
    mirrordata::AppendChunk("s_", mirrordata::SerializeString("xy"), &image);
    return image;
  };
  std::string no_offsets;
  mirrordata::AppendChunk("mstv_", Int32(1), &no_offsets);
  std::string no_text = no_offsets;
  mirrordata::AppendChunk("i_", Int32(1) + std::string(12, '\0') + Int32(0),
                          &no_text);
  const std::vector<Case> cases = {
      {"v2.mst", MMapImage({"<eps>", "a"}, 2),
       "MMapSymbolTable::Read: bad version.  Expected: 1 but go 2", true},
      {"nov.mst", MMapImage({"<eps>", "a"}, -1),
       "MMapSymbolTable::Read: bad version.  Expected: 1 but got no version",
       false},
      {"junk.mst", "not a container",
       "MMapSymbolTabe::Read: data.Init failed", false},
      {"past.mst", with_offsets({0, 1, 7}),
       "MMapSymbolTable::Read: error extracting data: offset 2 (7) passes the "
       "text's 2 bytes",
       false},
      {"down.mst", with_offsets({0, 2, 1, 2}),
       "MMapSymbolTable::Read: error extracting data: offset 2 (1) is below "
       "offset 1 (2)",
       false},
      {"start.mst", with_offsets({1, 2}),
       "MMapSymbolTable::Read: error extracting data: offset 0 is 1, not 0", false},
      {"short.mst", with_offsets({0, 1}),
       "MMapSymbolTable::Read: error extracting data: the last offset (1) is not "
       "the text's length, 2",
       false},
      {"nooffsets.mst", no_offsets,
       "MMapSymbolTable::Read: error extracting data: chunk \"i_\" is missing",
       false},
      {"notext.mst", no_text,
       "MMapSymbolTable::Read: error extracting data: chunk \"s_\" is missing",
       false},
  };
  for (const Case& c : cases) {
    speech::TestLogCapture log;
    std::unique_ptr<MMapSymbolTable> table(
        MMapSymbolTable::Read(Write(c.name, c.contents)));
    EXPECT_EQ(table != nullptr, c.read) << c.name;
    EXPECT_NE(log.Text().find(c.message), std::string::npos)
        << c.name << ": " << log.Text();
  }
  speech::TestLogCapture log;
  EXPECT_EQ(MMapSymbolTable::Read(""), nullptr);
  EXPECT_NE(log.Text().find("MMapSymbolTable: Can't read from stdin"),
            std::string::npos);
  const std::string none = (dir_ / "none").string();
  EXPECT_EQ(MMapSymbolTable::Read(none), nullptr);
  EXPECT_NE(log.Text().find("MMapSymboleTable: Read file failed: '" + none +
                            "': Can't open: " + none),
            std::string::npos);

  // A table without symbols answers nothing.
  std::unique_ptr<MMapSymbolTable> empty(
      MMapSymbolTable::Read(Write("e.mst", MMapImage({}))));
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->Find(0), "");
  EXPECT_EQ(empty->Find(""), -1);
}

// What OpenFst's own table lists: one "key symbol" line per position.
std::string Listing(const nlp_fst::SymbolTable& table) {
  std::ostringstream out;
  EXPECT_TRUE(table.WriteText(out));
  return out.str();
}

// The symbols of the tables the read-only tables are compared on, key 0
// first.
std::vector<std::vector<std::string>> SymbolCases() {
  return {
      {},
      {"<eps>"},
      {"<eps>", "a", "ab", "b", "zz"},
      {"<epsilon>", "hi", "mia"},
      {"", "\xc3\xa9t\xc3\xa9", "\xe6\x97\xa5"},  // an empty key-0 symbol, UTF-8
      {"a", "<eps>", "b"},  // key 0 sorts after key 1
  };
}

// Every read of table against twin, an OpenFst table of the same keys and
// symbols. unlisted: keys past those listed that still hold a symbol (one for
// a marisa table whose key-0 symbol is empty, which lists only the trie's
// count of keys).
void ExpectReadsMatch(const nlp_fst::SymbolTable& table, const nlp_fst::SymbolTable& twin,
                      int64_t unlisted = 0) {
  EXPECT_TRUE(speech::ReadOnlySymbolTable::IsReadOnly(&table));
  EXPECT_EQ(table.NumSymbols(), twin.NumSymbols());
  EXPECT_EQ(table.AvailableKey(), twin.AvailableKey() + unlisted);
  const ssize_t n = static_cast<ssize_t>(twin.NumSymbols());
  for (ssize_t pos = -1; pos <= n; ++pos) {
    EXPECT_EQ(table.GetNthKey(pos), twin.GetNthKey(pos)) << pos;
    if (pos == n && unlisted > 0) {
      EXPECT_NE(table.Find(pos), "") << pos;
    } else {
      EXPECT_EQ(table.Find(pos), twin.Find(pos)) << pos;
    }
  }
  EXPECT_EQ(table.Find(table.AvailableKey()), "");
  EXPECT_EQ(table.CheckSum(), twin.CheckSum());
  EXPECT_EQ(table.LabeledCheckSum(), twin.LabeledCheckSum());
  EXPECT_TRUE(nlp_fst::CompatSymbols(&table, &twin));
  EXPECT_EQ(Listing(table), Listing(twin));
}

// Copies `read` twice, as itself and through a plain SymbolTable pointer
// (which must still give a `Table`), drops `read`, and checks that both
// copies, which outlive it and the mapping's first owner, read as `twin`.
// The first copy is left in `*copy`.
template <typename Table>
void ExpectCopiesOutliveTheRead(std::unique_ptr<Table> read, const std::string& path,
                                const nlp_fst::SymbolTable& twin, int64_t unlisted,
                                std::unique_ptr<Table>* copy) {
  copy->reset(read->Copy());
  ASSERT_NE(*copy, nullptr);
  std::unique_ptr<nlp_fst::SymbolTable> base_copy(
      static_cast<const nlp_fst::SymbolTable*>(read.get())->Copy());
  EXPECT_NE(dynamic_cast<Table*>(base_copy.get()), nullptr);
  read.reset();
  for (const nlp_fst::SymbolTable* table :
       {static_cast<const nlp_fst::SymbolTable*>(copy->get()),
        static_cast<const nlp_fst::SymbolTable*>(base_copy.get())}) {
    EXPECT_EQ(table->Name(), path);
    ExpectReadsMatch(*table, twin, unlisted);
  }
}

// The reads of a memory-mapped table, and of its copies, against an OpenFst
// table holding the same pairs.
TEST_F(ReadOnlySymbolTableTest, MMapReadsMatchOpenFstTable) {
  const std::vector<std::vector<std::string>> cases = SymbolCases();
  std::set<std::string> check_sums, labeled_check_sums;
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::vector<std::string>& symbols = cases[i];
    SCOPED_TRACE(testing::Message() << "case " << i);
    nlp_fst::SymbolTable twin;
    for (size_t k = 0; k < symbols.size(); ++k) twin.AddSymbol(symbols[k], k);
    const std::string path = Write("t" + std::to_string(i) + ".mst", MMapImage(symbols));
    std::unique_ptr<MMapSymbolTable> read(MMapSymbolTable::Read(path));
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->Name(), path);
    std::unique_ptr<MMapSymbolTable> copy;
    ExpectCopiesOutliveTheRead(std::move(read), path, twin, 0, &copy);
    ASSERT_NE(copy, nullptr);
    EXPECT_GT(copy->Prefetch(nullptr), 0u);
    check_sums.insert(copy->CheckSum());
    labeled_check_sums.insert(copy->LabeledCheckSum());
  }
  // Every case differs from the others in the symbols or in their keys.
  EXPECT_EQ(labeled_check_sums.size(), cases.size());
  EXPECT_EQ(check_sums.size(), cases.size());

  // A table of other keys for the same symbols is not compatible.
  std::unique_ptr<MMapSymbolTable> table(
      MMapSymbolTable::Read(Write("o.mst", MMapImage({"<eps>", "a", "b"}))));
  ASSERT_NE(table, nullptr);
  nlp_fst::SymbolTable moved;
  moved.AddSymbol("<eps>", 0);
  moved.AddSymbol("a", 2);
  moved.AddSymbol("b", 1);
  EXPECT_EQ(table->CheckSum(), moved.CheckSum());
  EXPECT_FALSE(nlp_fst::CompatSymbols(table.get(), &moved, /*warning=*/false));
}

// A refused call: true when it answered failure; message is the error logged.
struct RefusalCase {
  const char* name;
  std::function<bool()> refused;
  std::string message;
};

// The changes every read-only table refuses, on m, a class_name table named
// name.
std::vector<RefusalCase> ChangeCases(nlp_fst::SymbolTable* m, const nlp_fst::SymbolTable* other,
                                     const std::string& class_name, const std::string& name) {
  const std::string table_is = "table '" + name + "' is read-only; ";
  return {
      {"AddSymbol with key", [=] { return m->AddSymbol("x", 5) == nlp_fst::kNoSymbol; },
       class_name + "::AddSymbol: " + table_is + "symbol 'x' (key 5) not added"},
      {"AddSymbol", [=] { return m->AddSymbol("a") == nlp_fst::kNoSymbol; },
       class_name + "::AddSymbol: " + table_is + "symbol 'a' not added"},
      {"AddTable", [=] { m->AddTable(*other); return true; },
       class_name + "::AddTable: " + table_is + "the symbols of 'other' not added"},
      {"RemoveSymbol", [=] { m->RemoveSymbol(1); return true; },
       class_name + "::RemoveSymbol: " + table_is + "key 1 not removed"},
  };
}

void ExpectRefused(const std::vector<RefusalCase>& cases) {
  for (const RefusalCase& c : cases) {
    speech::TestLogCapture log;
    EXPECT_TRUE(c.refused()) << c.name;
    EXPECT_NE(log.Text().find(c.message), std::string::npos) << c.name << ": " << log.Text();
  }
}

// Changes and writes are refused with an error; the table, its file and its
// copies stay as they were.
TEST_F(ReadOnlySymbolTableTest, MMapRefusesChanges) {
  const std::string image = MMapImage({"<eps>", "a", "b"});
  const std::string path = Write("t.mst", image);
  std::unique_ptr<MMapSymbolTable> table(MMapSymbolTable::Read(path));
  ASSERT_NE(table, nullptr);
  std::unique_ptr<MMapSymbolTable> copy(table->Copy());
  const std::string labeled = table->LabeledCheckSum();
  nlp_fst::SymbolTable* m = table.get();
  nlp_fst::SymbolTable other("other");
  other.AddSymbol("c", 0);
  std::ostringstream sink;
  const std::string elsewhere = (dir_ / "out.syms").string();
  const std::string table_is = "table '" + path + "' is ";
  std::vector<RefusalCase> cases = ChangeCases(m, &other, "MMapSymbolTable", path);
  cases.push_back(
      {"Write to a stream", [&] { return !m->Write(sink) && sink.str().empty(); },
       "MMapSymbolTable::Write: " + table_is + "memory-mapped and read-only; nothing written"});
  cases.push_back(
      {"Write to a path",
       [&] { return !table->Write(elsewhere) && !std::filesystem::exists(elsewhere); },
       "MMapSymbolTable::Write: " + table_is + "memory-mapped and read-only; '" + elsewhere +
           "' not written"});
  cases.push_back({"Write over its own file", [&] { return !table->Write(path); },
                   "MMapSymbolTable::Write: " + table_is + "memory-mapped and read-only; '" +
                       path + "' not written"});
  ExpectRefused(cases);
  std::string bytes;
  ASSERT_TRUE(file::GetContents(path, &bytes).ok());
  EXPECT_EQ(bytes, image);
  for (const MMapSymbolTable* t : {table.get(), copy.get()}) {
    EXPECT_EQ(t->NumSymbols(), 3u);
    EXPECT_EQ(t->Find(1), "a");
    EXPECT_EQ(t->Find("x"), nlp_fst::kNoSymbol);
    EXPECT_EQ(t->LabeledCheckSum(), labeled);
  }
  // A new name is the renamed table's alone.
  copy->SetName("renamed");
  EXPECT_EQ(copy->Name(), "renamed");
  EXPECT_EQ(table->Name(), path);
}

// The symbol table the marisa tests convert: epsilon and three words.
nlp_fst::SymbolTable FourSymbols() {
  nlp_fst::SymbolTable source;
  source.AddSymbol("<eps>", 0);
  source.AddSymbol("walk", 1);
  source.AddSymbol("walked", 2);
  source.AddSymbol("run", 3);
  return source;
}

void ExpectFourSymbols(const nlp_fst::SymbolTable& table) {
  EXPECT_EQ(table.NumSymbols(), 4u);
  EXPECT_EQ(table.Find(0), "<eps>");
  EXPECT_EQ(table.Find("<eps>"), 0);
  std::vector<std::string> words;
  for (int64_t key = 1; key <= 3; ++key) {
    const std::string word = table.Find(key);
    EXPECT_EQ(table.Find(word), key) << word;
    words.push_back(word);
  }
  std::sort(words.begin(), words.end());
  EXPECT_EQ(words, (std::vector<std::string>{"run", "walk", "walked"}));
  EXPECT_EQ(table.Find("swim"), -1);
  for (int64_t key : {4, 5, -1, -7}) EXPECT_EQ(table.Find(key), "") << key;
  for (ssize_t pos : {4, 5, -1}) EXPECT_EQ(table.GetNthKey(pos), -1) << pos;
  EXPECT_EQ(table.GetNthKey(2), 2);
  EXPECT_TRUE(table.Member("walk"));
  EXPECT_FALSE(table.Member(4));
}

TEST_F(ReadOnlySymbolTableTest, MarisaConversionAndRoundTrip) {
  const MarisaSymbolTable table(FourSymbols());
  ExpectFourSymbols(table);
  EXPECT_EQ(table.Prefetch(nullptr), 0u);

  const std::string path = (dir_ / "t.marisa").string();
  ASSERT_TRUE(table.Write(path));
  std::string bytes;
  ASSERT_TRUE(file::GetContents(path, &bytes).ok());
  const std::string head = std::string("mst_\0\0\0\0", 8) + Int32(4) +
                           std::string(4, '\0') + Int32(1) +
                           std::string(12, '\0');
  ASSERT_GE(bytes.size(), 32u);
  EXPECT_EQ(bytes.substr(0, 32), head);

  std::unique_ptr<MarisaSymbolTable> read(MarisaSymbolTable::Read(path));
  ASSERT_NE(read, nullptr);
  ExpectFourSymbols(*read);
  for (int64_t key = 0; key < 4; ++key) EXPECT_EQ(read->Find(key), table.Find(key));
  EXPECT_GT(read->Prefetch(nullptr), 0u);
  // WriteText enumerates the table's own symbols.
  std::ostringstream text;
  ASSERT_TRUE(read->WriteText(text));
  EXPECT_NE(text.str().find("<eps>\t0\n"), std::string::npos);
  // A table read back writes the same image.
  std::ostringstream again;
  ASSERT_TRUE(read->Write(again));
  EXPECT_EQ(again.str(), bytes);
  EXPECT_FALSE(table.Write((dir_ / "no" / "such" / "dir").string()));
}

TEST_F(ReadOnlySymbolTableTest, MarisaKeyZeroSymbol) {
  // An empty key-0 symbol: only the trie's keys count, "" finds key 0.
  nlp_fst::SymbolTable source;
  source.AddSymbol("", 0);
  source.AddSymbol("x", 1);
  const MarisaSymbolTable table(source);
  EXPECT_EQ(table.NumSymbols(), 1u);
  EXPECT_EQ(table.Find(0), "");
  EXPECT_EQ(table.Find(""), 0);
  EXPECT_EQ(table.Find(1), "x");

  // A NUL inside the key-0 symbol: read back up to the NUL.
  nlp_fst::SymbolTable nul_source;
  nul_source.AddSymbol(std::string("ep\0s", 4), 0);
  nul_source.AddSymbol("y", 1);
  const MarisaSymbolTable nul_table(nul_source);
  const std::string path = (dir_ / "nul.marisa").string();
  ASSERT_TRUE(nul_table.Write(path));
  std::unique_ptr<MarisaSymbolTable> read(MarisaSymbolTable::Read(path));
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->Find(0), "ep");

  // An empty source builds, writes and reads.
  const MarisaSymbolTable empty{nlp_fst::SymbolTable()};
  EXPECT_EQ(empty.NumSymbols(), 0u);
  ASSERT_TRUE(empty.Write((dir_ / "empty.marisa").string()));
  std::unique_ptr<MarisaSymbolTable> empty_read(
      MarisaSymbolTable::Read((dir_ / "empty.marisa").string()));
  ASSERT_NE(empty_read, nullptr);
  EXPECT_EQ(empty_read->Find(1), "");
  EXPECT_EQ(empty_read->Find("a"), -1);
}

TEST_F(ReadOnlySymbolTableTest, MarisaReadFailures) {
  auto image = [](int32_t version, bool with_key0) {
    std::string out;
    if (version >= 0) mirrordata::AppendChunk("mst_", Int32(version), &out);
    if (with_key0) {
      mirrordata::AppendChunk("e_", mirrordata::SerializeString("<eps>"), &out);
    }
    mirrordata::AppendChunk("t_", Int32(4) + std::string(12, '\0') + "junk",
                            &out);
    return out;
  };
  struct Case {
    const char* name;
    std::string contents;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"v2", image(2, true),
       "MarisaSymbolTable::Read: bad version.  Expected: 1 but got 2"},
      {"nov", image(-1, true),
       "MarisaSymbolTable::Read: bad version.  Expected: 1 but got no version"},
      {"noe", image(1, false),
       "MarisaSymbolTable::Read: error extracting data: chunk \"e_\" is missing"},
      {"junktrie", image(1, true), "MarisaSymbolTable::Read: failed to map()"},
      {"junk", "junk", "MarisaSymboleTabe::Read: data.Init failed"},
  };
  for (const Case& c : cases) {
    speech::TestLogCapture log;
    EXPECT_EQ(MarisaSymbolTable::Read(Write(c.name, c.contents)), nullptr)
        << c.name;
    EXPECT_NE(log.Text().find(c.message), std::string::npos)
        << c.name << ": " << log.Text();
    if (std::string(c.name) == "noe") {
      EXPECT_EQ(log.Text().find("Failed to initialize chunk"),
                std::string::npos);
    }
  }
  speech::TestLogCapture log;
  EXPECT_EQ(MarisaSymbolTable::Read(""), nullptr);
  EXPECT_NE(log.Text().find("MarisaSymbolTable: Can't read from stdin"),
            std::string::npos);
}

TEST(MarisaTrieTest, PredictiveSearchAndBounds) {
  std::unique_ptr<MarisaTrie> trie =
      MarisaTrie::Build({"car", "card", "care", "dog"});
  ASSERT_NE(trie, nullptr);
  EXPECT_EQ(trie->NumKeys(), 4u);
  std::vector<uint32_t> ids;
  std::vector<std::string> keys;
  EXPECT_EQ(trie->PredictiveSearch("car", &ids, &keys), 3u);
  std::vector<std::string> sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"car", "card", "care"}));
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(trie->Restore(ids[i]), keys[i]);
    EXPECT_EQ(trie->Lookup(keys[i]), ids[i]);
  }
  EXPECT_EQ(trie->PredictiveSearch("x", &ids, &keys), 0u);
  EXPECT_EQ(trie->Lookup("ca"), MarisaTrie::kNotFound);
  EXPECT_EQ(trie->Restore(4), "");
  std::string image;
  ASSERT_TRUE(trie->WriteToString(&image));
  std::unique_ptr<MarisaTrie> copy = MarisaTrie::ReadFromStream(image);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->Lookup("dog"), trie->Lookup("dog"));
  speech::TestLogCapture log;
  EXPECT_EQ(MarisaTrie::ReadFromStream("garbage"), nullptr);
  EXPECT_NE(log.Text().find(": failed to read from stream"), std::string::npos);
  EXPECT_NE(log.Text().find("] MARISA_ALPHA_"), std::string::npos);
  EXPECT_STREQ(MarisaTrie::StatusName(3), "MARISA_ALPHA_PARAM_ERROR");
  EXPECT_STREQ(MarisaTrie::StatusName(9), "MARISA_ALPHA_UNKNOWN_ERROR");
}

// The reads of a marisa table, converted and read back, and of its copies,
// against an OpenFst table of the keys it lists. The trie decides the keys of
// symbols 1..N, so the twin takes each key from the table; that every symbol
// converted is found again is checked apart.
TEST_F(ReadOnlySymbolTableTest, MarisaReadsMatchOpenFstTable) {
  const std::vector<std::vector<std::string>> cases = SymbolCases();
  std::set<std::string> check_sums, labeled_check_sums;
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::vector<std::string>& symbols = cases[i];
    SCOPED_TRACE(testing::Message() << "case " << i);
    nlp_fst::SymbolTable source("words");
    for (size_t k = 0; k < symbols.size(); ++k) source.AddSymbol(symbols[k], k);
    auto converted = std::make_unique<MarisaSymbolTable>(source);
    EXPECT_EQ(converted->Name(), "words");
    for (const std::string& symbol : symbols) {
      EXPECT_EQ(converted->Find(converted->Find(symbol)), symbol) << symbol;
    }
    const int64_t unlisted = symbols.size() > 1 && symbols[0].empty() ? 1 : 0;
    nlp_fst::SymbolTable twin;
    for (size_t pos = 0; pos < converted->NumSymbols(); ++pos) {
      twin.AddSymbol(converted->Find(static_cast<int64_t>(pos)), pos);
    }
    const std::string path = (dir_ / ("t" + std::to_string(i) + ".marisa")).string();
    ASSERT_TRUE(converted->Write(path));
    std::unique_ptr<MarisaSymbolTable> read(MarisaSymbolTable::Read(path));
    ASSERT_NE(read, nullptr);
    std::unique_ptr<MarisaSymbolTable> copy;
    ExpectCopiesOutliveTheRead(std::move(read), path, twin, unlisted, &copy);
    ASSERT_NE(copy, nullptr);
    ExpectReadsMatch(*converted, twin, unlisted);
    EXPECT_GT(copy->Prefetch(nullptr), 0u);
    check_sums.insert(copy->CheckSum());
    labeled_check_sums.insert(copy->LabeledCheckSum());
  }
  EXPECT_EQ(labeled_check_sums.size(), cases.size());
  EXPECT_EQ(check_sums.size(), cases.size());
}

// Changes are refused with an error; the table and its copies stay as they
// were, and still write the same image.
TEST_F(ReadOnlySymbolTableTest, MarisaRefusesChanges) {
  const std::string path = (dir_ / "t.marisa").string();
  ASSERT_TRUE(MarisaSymbolTable(FourSymbols()).Write(path));
  std::string image;
  ASSERT_TRUE(file::GetContents(path, &image).ok());
  std::unique_ptr<MarisaSymbolTable> table(MarisaSymbolTable::Read(path));
  ASSERT_NE(table, nullptr);
  std::unique_ptr<MarisaSymbolTable> copy(table->Copy());
  const std::string labeled = table->LabeledCheckSum();
  nlp_fst::SymbolTable other("other");
  other.AddSymbol("c", 0);
  ExpectRefused(ChangeCases(table.get(), &other, "MarisaSymbolTable", path));
  for (const MarisaSymbolTable* t : {table.get(), copy.get()}) {
    ExpectFourSymbols(*t);
    EXPECT_EQ(t->LabeledCheckSum(), labeled);
    EXPECT_EQ(t->AvailableKey(), 4);
    std::ostringstream again;
    ASSERT_TRUE(t->Write(again));
    EXPECT_EQ(again.str(), image);
  }
  // A new name is the renamed table's alone.
  copy->SetName("renamed");
  EXPECT_EQ(copy->Name(), "renamed");
  EXPECT_EQ(table->Name(), path);
}

vesko::Params ParamsOf(const std::string& text) {
  vesko::Params params;
  CHECK(google::protobuf::TextFormat::ParseFromString(text, &params)) << text;
  return params;
}

TEST_F(ReadOnlySymbolTableTest, ResourceFactoryMessages) {
  Write("t.mst", MMapImage({"<eps>", "a"}));
  Write("junk", "junk");
  const vesko::Dirs dirs = {dir_.string()};
  struct Case {
    std::string params;
    int code;
    std::string message;
  };
  const std::string junk_path = (dir_ / "junk").string();
  const std::vector<Case> cases = {
      {"", vesko::INITIALIZATION_ERROR, "Must specify SymbolTableParams"},
      {"[vesko.SymbolTableParams.id] {}", vesko::INITIALIZATION_ERROR,
       "Invalid SymbolTableParams - filename not specified"},
      {"[vesko.SymbolTableParams.id] { filename: 'none' }",
       speech::FILE_NOT_FOUND, ""},
      {"[vesko.SymbolTableParams.id] { filename: 'junk' }",
       vesko::INITIALIZATION_ERROR, "Unable to load '" + junk_path + "'"},
  };
  for (const Case& c : cases) {
    nlp_fst::MMapSymbolTable* mmap = nullptr;
    speech::MarisaSymbolTable* marisa = nullptr;
    speech::Res a = vesko::LoadMMapSymbolTable(ParamsOf(c.params), dirs, &mmap);
    speech::Res b = vesko::LoadMarisaSymbolTable(ParamsOf(c.params), dirs, &marisa);
    for (const speech::Res& r : {a, b}) {
      EXPECT_EQ(r.code(), c.code) << c.params;
      if (!c.message.empty()) {
        EXPECT_EQ(r.Message(), c.message) << c.params;
      }
    }
    EXPECT_EQ(mmap, nullptr);
    EXPECT_EQ(marisa, nullptr);
  }
  nlp_fst::MMapSymbolTable* mmap = nullptr;
  ASSERT_TRUE(vesko::LoadMMapSymbolTable(
                  ParamsOf("[vesko.SymbolTableParams.id] { filename: 't.mst' }"),
                  dirs, &mmap)
                  .ok());
  std::unique_ptr<nlp_fst::MMapSymbolTable> owned(mmap);
  EXPECT_EQ(owned->Find("a"), 1);
}

}  // namespace

namespace {

TEST_F(ReadOnlySymbolTableTest, BuiltAsResourcesWithPrefetchers) {
  Write("words.mst", MMapImage({"<eps>", "a", "b"}));
  const MarisaSymbolTable marisa(FourSymbols());
  ASSERT_TRUE(marisa.Write((dir_ / "words.marisa").string()));
  const vesko::Dirs dirs = {dir_.string()};
  vesko::ResourceManager manager;
  for (const std::string& def : {
           std::string("name: 'm' classname: 'MMapSymbolTable' params { "
                       "[vesko.SymbolTableParams.id] { filename: 'words.mst' } "
                       "[vesko.PrefetchParams.id] { prefetch: true } }"),
           std::string("name: 't' classname: 'MarisaSymbolTable' params { "
                       "[vesko.SymbolTableParams.id] { filename: "
                       "'words.marisa' } "
                       "[vesko.PrefetchParams.id] { prefetch: true } }")}) {
    vesko::ResourceDef parsed;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(def, &parsed));
    ASSERT_TRUE(vesko::ResourceManager::BuildResource(parsed, dirs, &manager)
                    .ok())
        << def;
  }
  std::vector<vesko::RegisteredResourcePrefetcher*> prefetchers;
  manager.ListPrefetchers(&prefetchers);
  ASSERT_EQ(prefetchers.size(), 2u);
  for (auto* prefetcher : prefetchers) prefetcher->Prefetch(nullptr);
  const nlp_fst::SymbolTable* m = nullptr;
  const nlp_fst::SymbolTable* t = nullptr;
  ASSERT_TRUE(manager.GetResource("m", &m).ok());
  ASSERT_TRUE(manager.GetResource("t", &t).ok());
  EXPECT_EQ(m->Find("b"), 2);
  EXPECT_EQ(t->Find(t->Find("run")), "run");
  EXPECT_TRUE(speech::ReadOnlySymbolTable::IsReadOnly(t));
}

}  // namespace
