// The selection map's reader under the phone library's logging, where its
// verbose line can be switched on by module.
#include <string>
#include <vector>

#include "base/android_log.h"
#include "base/vlog_is_on.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/portable/core/test_log_capture.h"
#include "speech/portable/mirrordata/testing/payload_writers.h"
#include "speech/vesko3/acoustic_model/mmap_gauss_selection_map.h"
#include "speech/vesko3/acoustic_model/testing/model_writers.h"

namespace vesko {
namespace {

using ::mirrordata::testing::AlignedBytes;
using ::mirrordata::testing::ArrayPayload;
using ::mirrordata::testing::Container;
using ::mirrordata::testing::ListPayload;
using ::speech::TestLogCapture;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Feeds the reader well-formed and broken containers and checks the return value together with
// what was logged. The log must be empty on success, and on failure must contain the expected text
// at error priority.
TEST(GaussSelectionMapPhoneTest, ReadsAndRefusesMaps) {
  // Element 0 is a valid array and element 1 is not, so the reported index must be 1.
  Container bad_element;
  bad_element.Set("data_", ListPayload({ArrayPayload<int32_t>({1, 2}), "junk"}));
  // A container four bytes past a 16-byte boundary: its list is too.
  const std::string good =
      testing::SelectionMapContainer({{0, 1}, {2, 0, 3, 1}}).Serialize();
  // offset says where the container starts within bytes, and log is a piece of the expected
  // failure text. One broken container appears twice in the table because its failure is reported
  // at two levels, the list element and the chunk, and a case holds one piece of text.
  struct Case {
    const char* name;
    std::string bytes;
    int offset;
    bool ok;
    int num_states;
    const char* log;
  } cases[] = {
      {"zero elements", testing::SelectionMapContainer({}).Serialize(), 0, true, 0, ""},
      {"two elements", good, 0, true, 2, ""},
      {"misaligned", std::string(4, '\0') + good, 4, false, 0,
       "Starting buffer was not 16-byte aligned: 0x"},
      {"bad element", bad_element.Serialize(), 0, false, 0,
       "Failed to initialize element 1 in list."},
      {"bad element, chunk line", bad_element.Serialize(), 0, false, 0,
       "Failed to initialize chunk \"data_\"."},
  };
  for (const Case& c : cases) {
    AlignedBytes bytes(c.bytes);
    MMapGaussSelectionMap map;
    // A fresh capture per case keeps the lines of an earlier failure out of the next check.
    TestLogCapture log;
    // The offset is also taken off the size, so the misaligned case passes the same bytes and
    // length as the good one and differs in its address alone.
    EXPECT_EQ(map.Init(bytes.data() + c.offset,
                       static_cast<int32_t>(bytes.size() - c.offset)),
              c.ok)
        << c.name;
    if (c.ok) {
      EXPECT_EQ(map.num_states(), c.num_states) << c.name;
      // Verbose level 0: a successful read logs nothing.
      EXPECT_TRUE(log.entries().empty()) << c.name << ": " << log.Text();
    } else {
      EXPECT_THAT(log.Text(), HasSubstr(c.log)) << c.name;
      // Every failure line is an error in this library.
      for (const auto& entry : log.entries()) {
        EXPECT_EQ(entry.priority, ANDROID_LOG_ERROR) << c.name << ": " << entry.text;
      }
    }
  }
  AlignedBytes bytes(good);
  MMapGaussSelectionMap map;
  ASSERT_TRUE(map.Init(bytes.data(), static_cast<int32_t>(bytes.size())));
  // Stops the test before the indexing below if the entry has the wrong length.
  ASSERT_EQ(map.entry(1).size(), 4);
  EXPECT_EQ(map.entry(1)[2], 3);
}

TEST(GaussSelectionMapPhoneTest, VerboseLineAtLevelOneOfItsModule) {
  const std::string good = testing::SelectionMapContainer({{0, 1}}).Serialize();
  AlignedBytes bytes(good);
  SetModuleVerboseLevel("gauss_selection", 1);
  TestLogCapture log;
  MMapGaussSelectionMap map;
  EXPECT_TRUE(map.Init(bytes.data(), static_cast<int32_t>(bytes.size())));
  // Reset before the assertions: a failing ASSERT leaves the test at once, and a level still at 1
  // would make later successful reads log.
  SetModuleVerboseLevel("gauss_selection", 0);
  ASSERT_EQ(log.entries().size(), 1u) << log.Text();
  // The address changes from run to run, so its form is matched; the size is known and must be
  // exact.
  EXPECT_THAT(log.Text(),
              MatchesRegex(".*Initializing MMapGaussSelectionMap from 0x[0-9a-f]+ \\(" +
                           std::to_string(good.size()) + " bytes\\)\\.\n?"));
}

}  // namespace
}  // namespace vesko
