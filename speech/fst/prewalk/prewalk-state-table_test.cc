/*
 * Checks the state tables on three fronts: how ids are numbered, the exact bytes of their images,
 * and how damaged images are refused. Small helpers build tuples, chain FSTs and hand-made byte
 * images, which are compared with what a table writes or are fed to its reader. Order matters
 * throughout, because an id depends on which entries were added before it and on whether a copy
 * has already frozen the shared part. Expected ids are 0-based as the tables return them, while
 * ids inside images are 1-based.
 */
#include "speech/fst/prewalk/prewalk-state-table.h"

#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "speech/fst/prewalk/prewalk-test-util.h"
#include "speech/portable/core/test_log_capture.h"

namespace nlp_fst {
namespace prewalk_test {
namespace {

// Compose and replace images share this text, because the tuple and prefix tables are all read by
// the same shared-table reader.
constexpr char kTableError[] = "PrewalkSharedBiTable::Read: read failed";

using Tuple = LookAheadTable::StateTuple;
using ReplaceTuple = ReplaceTable::StateTuple;
using Prefix = ReplaceTable::StackPrefix;

// The nesting fixes the byte order of a record: sequence state, then weight, then label, as the
// pair reader and writer recurse left to right.
Tuple MakeTuple(int s1, int s2, int seq = 0, float weight = 0.0f,
                int label = -1) {
  return Tuple(s1, s2,
               LookAheadFilterState(
                   PairFilterState<CharFilterState, WeightFilterState<Weight>>(
                       CharFilterState(seq), WeightFilterState<Weight>(weight)),
                   IntFilterState(label)));
}

// Read returns a raw owning pointer, or null on failure, so it is wrapped at once. Bytes left over
// after the table are not checked.
template <class T>
std::unique_ptr<T> ReadFrom(const std::string& image) {
  std::istringstream strm(image);
  return std::unique_ptr<T>(T::Read(strm));
}

// Appends 4 + 4 + 1 + 4 + 4 + 4 = 21 bytes and returns the same object for chaining. The id is the
// stored 1-based one, so id 4 is state 3.
Bytes& AddTupleRecord(Bytes& bytes, int s1, int s2, int8 seq, float weight,
                      int label, int id) {
  return bytes.Add<int32>(s1).Add<int32>(s2).Add<int8>(seq).Add<float>(weight)
      .Add<int32>(label).Add<int32>(id);
}

// A replace table over a root FST of `root_states` states.
ReplaceTable MakeReplaceTable(const Fst<Arc>& root, const Fst<Arc>& leaf) {
  // The root label 9 stands second on purpose: FST ids are 1-based list positions, so the root
  // gets id 2 and a table that just took the first pair would be noticed.
  return ReplaceTable({{5, &leaf}, {9, &root}}, 9);
}

// Needs at least one state, since state 0 becomes the start and the last state becomes final.
VectorFst<Arc> Chain(int num_states) {
  VectorFst<Arc> fst;
  for (int i = 0; i < num_states; ++i) fst.AddState();
  fst.SetStart(0);
  for (int i = 0; i + 1 < num_states; ++i) fst.AddArc(i, Arc(1, 1, 0, i + 1));
  fst.SetFinal(num_states - 1, 0);
  return fst;
}

TEST(PrewalkBiTableTest, IdsContinueAcrossSharedAndPrivateParts) {
  LookAheadTable table;
  const Tuple a = MakeTuple(0, 0), b = MakeTuple(1, 2, 1, 0.5f, 3);
  const Tuple x = MakeTuple(4, 4), y = MakeTuple(5, 5);
  EXPECT_EQ(table.FindState(a), 0);
  EXPECT_EQ(table.FindState(b), 1);
  EXPECT_EQ(table.FindState(a), 0);
  // Taken before any copy exists, as the reference for showing later that private entries never
  // reach an image.
  const std::string stored = Image(table);

  LookAheadTable first(table);
  LookAheadTable second(table);
  EXPECT_TRUE(table.table().shared()->Frozen());
  // Each copy gives its first private id to its own first new tuple.
  EXPECT_EQ(first.FindState(x), 2);
  // Two shared entries plus private id 1, less 1, gives 2. The same id therefore means different
  // tuples in the two copies, and ids past the shared part must not be exchanged between them.
  EXPECT_EQ(second.FindState(y), 2);
  EXPECT_EQ(second.FindState(x), 3);
  EXPECT_EQ(first.Tuple(2), x);
  EXPECT_EQ(second.Tuple(2), y);
  // Stored ids stay, in the copies and in the (now frozen) source.
  for (LookAheadTable* t : {&table, &first, &second}) {
    EXPECT_EQ(t->FindState(b), 1);
    EXPECT_EQ(t->Tuple(0), a);
  }
  // Copying froze the source too, so its new tuple goes into its own private part, again at 2 + 1
  // - 1 = 2.
  EXPECT_EQ(table.FindState(y), 2);
  // A copy of a copy keeps the private ids.
  LookAheadTable third(second);
  EXPECT_EQ(third.FindState(x), 3);
  EXPECT_EQ(third.Tuple(2), y);
  EXPECT_EQ(Image(first), stored);
  EXPECT_EQ(Image(third), stored);
}

TEST(PrewalkBiTableTest, GapsHoldDefaultEntriesWithoutMapEntries) {
  Bytes bytes;
  bytes.Add<int64>(2);
  AddTupleRecord(bytes, 7, 8, 0, 0.0f, -1, 1);
  AddTupleRecord(bytes, 2, 3, 1, 1.5f, 4, 4);
  std::unique_ptr<LookAheadTable> table =
      ReadFrom<LookAheadTable>(bytes.str());
  ASSERT_NE(table, nullptr);
  // Size counts positions, not records: reading id 4 grows the entries to four although only two
  // records were stored.
  EXPECT_EQ(table->Size(), 4);
  EXPECT_EQ(table->Tuple(0), MakeTuple(7, 8, 0, 0.0f, -1));
  EXPECT_EQ(table->Tuple(3), MakeTuple(2, 3, 1, 1.5f, 4));
  // Gap entries: every state and label field -1.
  EXPECT_EQ(table->Tuple(1), Tuple());
  EXPECT_EQ(table->Tuple(2).StateId1(), -1);
  EXPECT_EQ(table->Tuple(2).GetFilterState().GetState2().GetState(), -1);
  // Writing walks the map, which does not know the gaps, so the count stays 2 and the ids 1 and 4
  // survive.
  EXPECT_EQ(Image(*table), bytes.str());
  // The default tuple is not found at a gap id: it gets a new one.
  LookAheadTable copy(*table);
  // The lookup misses in the shared map and the tuple becomes private entry 1, giving 4 + 1 - 1 =
  // 4.
  EXPECT_EQ(copy.FindState(Tuple()), 4);
  EXPECT_EQ(copy.FindState(MakeTuple(2, 3, 1, 1.5f, 4)), 3);
}

TEST(PrewalkBiTableTest, ComposeRecordImage) {
  LookAheadTable table;
  table.FindState(MakeTuple(3, 5, 1, 0.5f, 7));
  Bytes expected;
  expected.Add<int64>(1);
  AddTupleRecord(expected, 3, 5, 1, 0.5f, 7, 1);
  EXPECT_EQ(Image(table), expected.str());
  EXPECT_EQ(expected.str().size(), 8u + 21u);
}

// A pushed weight that is not a number (damaged weights give one) finds its
// state again, in the shared part and in a copy's private part; otherwise a
// composition adds a state for every arc it follows and each lookup walks
// them all.
TEST(PrewalkBiTableTest, NanWeightFindsItsState) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  LookAheadTable table;
  const int first = table.FindState(MakeTuple(0, 1, 0, nan));
  EXPECT_EQ(table.FindState(MakeTuple(0, 1, 0, nan)), first);
  // The bitwise rule applies only when both weights are NaN, so NaN and zero remain distinct
  // states.
  EXPECT_NE(table.FindState(MakeTuple(0, 1, 0, 0.0f)), first);
  EXPECT_NE(table.FindState(MakeTuple(0, 2, 0, nan)), first);
  EXPECT_EQ(table.FindState(MakeTuple(0, 1, 0, -inf)), table.FindState(MakeTuple(0, 1, 0, -inf)));
  // The copy freezes the shared part, so the next new tuple exercises the private map, which must
  // use the same equality.
  LookAheadTable copy(table);
  const int added = copy.FindState(MakeTuple(4, 4, 1, nan, 3));
  EXPECT_EQ(copy.FindState(MakeTuple(4, 4, 1, nan, 3)), added);
  EXPECT_EQ(copy.FindState(MakeTuple(0, 1, 0, nan)), first);
  EXPECT_EQ(copy.Size(), table.Size() + 1);
}

TEST(PrewalkReplaceStateTableTest, RootStatesAreNotTabled) {
  const VectorFst<Arc> root = Chain(3), leaf = Chain(2);
  ReplaceTable table = MakeReplaceTable(root, leaf);
  EXPECT_EQ(table.RootFstId(), 2);
  EXPECT_EQ(table.RootStateCount(), 3);
  // The empty prefix must be registered first. FindState treats prefix id 0 as the root level, so
  // any other prefix taking that id would have its tuples mistaken for root states.
  EXPECT_EQ(table.FindPrefixId(Prefix()), 0);
  // Prefix id 0 gives the state itself, whatever the FST id.
  EXPECT_EQ(table.FindState(ReplaceTuple(0, 2, 2)), 2);
  EXPECT_EQ(table.FindState(ReplaceTuple(0, 1, 1)), 1);
  EXPECT_EQ(table.tuples().Size(), 0);
  // This reference points at the table's scratch tuple, and the next Tuple call for a root state
  // overwrites it.
  const ReplaceTuple& top = table.Tuple(1);
  EXPECT_EQ(top.prefix_id, 0);
  EXPECT_EQ(top.fst_id, 2);
  EXPECT_EQ(top.fst_state, 1);
  // Other tuples are numbered after the root states.
  Prefix call;
  call.Push(2, 1);
  EXPECT_EQ(table.FindPrefixId(call), 1);
  // Three root states come first, so tuple 0 of the tuple table becomes state 3 + 0 = 3.
  EXPECT_EQ(table.FindState(ReplaceTuple(1, 1, 0)), 3);
  EXPECT_EQ(table.FindState(ReplaceTuple(1, 1, 1)), 4);
  EXPECT_EQ(table.Tuple(4), ReplaceTuple(1, 1, 1));
  EXPECT_EQ(table.GetStackPrefix(1), call);

  ReplaceTable copy(table);
  EXPECT_TRUE(table.tuples().shared()->Frozen());
  EXPECT_TRUE(table.prefixes().shared()->Frozen());
  EXPECT_EQ(copy.FindState(ReplaceTuple(1, 1, 1)), 4);
  EXPECT_EQ(copy.FindState(ReplaceTuple(2, 1, 0)), 5);
  // The source adds privately as well: 3 root states + 2 shared tuples + 0 = 5, the id the copy
  // gave to another tuple. Prefix ids 2 and 3 were never registered, as FindState does not check
  // them.
  EXPECT_EQ(table.FindState(ReplaceTuple(3, 1, 0)), 5);
}

TEST(PrewalkReplaceStateTableTest, ReplaceRecordImageAndRoundTrip) {
  const VectorFst<Arc> root = Chain(3), leaf = Chain(2);
  ReplaceTable table = MakeReplaceTable(root, leaf);
  table.FindPrefixId(Prefix());
  Prefix call;
  call.Push(2, 1);
  table.FindPrefixId(call);
  table.FindState(ReplaceTuple(1, 1, 0));
  const std::string expected = Bytes()
                                   .Add<int64>(1)
                                   .Add<int64>(1).Add<int32>(1).Add<int32>(0)
                                   .Add<int32>(1)
                                   .Add<int64>(2)
                                   .Add<int64>(0).Add<int64>(1)
                                   .Add<int64>(1).Add<int32>(2).Add<int32>(1)
                                   .Add<int64>(2)
                                   .Add<int32>(2)
                                   .Add<int32>(3)
                                   .str();
  EXPECT_EQ(Image(table), expected);
  // Removing the two counts (8 each), the prefix records (16 and 24) and the root fields (8) from
  // 84 bytes leaves the one tuple record of 20.
  EXPECT_EQ(expected.size() - 8 - 8 - 16 - 24 - 8, 20u);
  std::unique_ptr<ReplaceTable> read = ReadFrom<ReplaceTable>(expected);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(Image(*read), expected);
  EXPECT_EQ(read->RootFstId(), 2);
  EXPECT_EQ(read->RootStateCount(), 3);
  EXPECT_EQ(read->FindState(ReplaceTuple(1, 1, 0)), 3);
  EXPECT_EQ(read->FindPrefixId(call), 1);
  // State 2 is below the root count of 3, so it is rebuilt from the restored root fields and not
  // looked up.
  EXPECT_EQ(read->Tuple(2), ReplaceTuple(0, 2, 2));
}

TEST(PrewalkStateTableTest, EveryCutImageFails) {
  LookAheadTable compose;
  for (int i = 0; i < 3; ++i) compose.FindState(MakeTuple(i, i + 1, 1, i, i));
  const VectorFst<Arc> root = Chain(3), leaf = Chain(2);
  ReplaceTable replace = MakeReplaceTable(root, leaf);
  replace.FindPrefixId(Prefix());
  Prefix call;
  call.Push(2, 1);
  replace.FindPrefixId(call);
  replace.FindState(ReplaceTuple(1, 1, 0));

  const std::string compose_image = Image(compose);
  // Cuts on a record boundary must fail too: the count still promises three records, so the reader
  // runs out of data.
  for (size_t cut = 0; cut < compose_image.size(); ++cut) {
    speech::TestLogCapture log;
    EXPECT_EQ(ReadFrom<LookAheadTable>(compose_image.substr(0, cut)), nullptr)
        << cut;
    EXPECT_NE(log.Text().find(kTableError), std::string::npos) << cut;
  }
  const std::string replace_image = Image(replace);
  for (size_t cut = 0; cut < replace_image.size(); ++cut) {
    speech::TestLogCapture log;
    EXPECT_EQ(ReadFrom<ReplaceTable>(replace_image.substr(0, cut)), nullptr)
        << cut;
    // The root id and state count follow the two tables.
    const char* expected = cut < replace_image.size() - 8
                               ? kTableError
                               : "PrewalkReplaceStateTable::Read: read failed";
    EXPECT_NE(log.Text().find(expected), std::string::npos) << cut;
  }
}

TEST(PrewalkStateTableTest, HostileSizesFail) {
  // The bytes are appended through the reference; the returned value is a copy that the callers
  // drop.
  auto record = [](Bytes& b, int id) {
    return AddTupleRecord(b, 1, 1, 0, 0.0f, 0, id);
  };
  Bytes negative_count;
  negative_count.Add<int64>(-1);
  Bytes zero_id;
  record(zero_id.Add<int64>(1), 0);
  Bytes negative_id;
  record(negative_id.Add<int64>(1), -4);
  Bytes count_beyond_data;
  // The count times 21 bytes exceeds int64, so this relies on the saturated product and the capped
  // reserve. The first record reads well and the second finds no data.
  record(count_beyond_data.Add<int64>(int64{1} << 62), 1);
  // A gap wider than kMaxReserve ids past the records read.
  Bytes far_id;
  // For the first record (k = 0) the largest id accepted is 1 + kMaxReserve.
  record(far_id.Add<int64>(1), (1 << 20) + 2);
  for (const auto& [name, image] :
       std::vector<std::pair<const char*, std::string>>{
           {"negative count", negative_count.str()},
           {"id 0", zero_id.str()},
           {"negative id", negative_id.str()},
           {"count beyond the data", count_beyond_data.str()},
           {"id far beyond the records", far_id.str()}}) {
    speech::TestLogCapture log;
    EXPECT_EQ(ReadFrom<LookAheadTable>(image), nullptr) << name;
    EXPECT_NE(log.Text().find(kTableError), std::string::npos) << name;
  }
  // Prefixes: a negative depth, an id beyond the id range.
  const std::string tuples = Bytes().Add<int64>(0).str();
  // The tuple table is empty and the root fields are valid, so only the prefix table can cause the
  // failure. The id 2^40 lies above kMaxStoredId.
  for (const auto& [name, prefixes] :
       std::vector<std::pair<const char*, std::string>>{
           {"negative depth", Bytes().Add<int64>(1).Add<int64>(-2).str()},
           {"huge prefix id",
            Bytes().Add<int64>(1).Add<int64>(0).Add<int64>(int64{1} << 40)
                .str()}}) {
    speech::TestLogCapture log;
    const std::string image =
        tuples + prefixes + Bytes().Add<int32>(1).Add<int32>(1).str();
    EXPECT_EQ(ReadFrom<ReplaceTable>(image), nullptr) << name;
    EXPECT_NE(log.Text().find(kTableError), std::string::npos) << name;
  }
  speech::TestLogCapture log;
  // Both empty tables read successfully, which leaves the state count of -1 as the reason for the
  // null result.
  EXPECT_EQ(ReadFrom<ReplaceTable>(
                Bytes().Add<int64>(0).Add<int64>(0).Add<int32>(1)
                    .Add<int32>(-1).str()),
            nullptr);
}

}  // namespace
}  // namespace prewalk_test
}  // namespace nlp_fst
