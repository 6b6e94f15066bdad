/*
 * Exercises a buffer that keeps one queue of typed pointers per tag, with an overlap that decides
 * how many recent entries survive truncation. Most tests get their buffer from ThreeTags and load
 * it through Fill, which stamps features and tracked data with their push index, so later checks
 * can tell which entries remain. Tracked adds an external destruction counter for the ownership
 * test. Expected misuse, such as a wrong type or an unknown tag, is checked through death tests
 * that match the text of the failed check.
 */
#include "video/content_analysis/motion_stabilization/util/streaming_buffer.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "video/content_analysis/motion_stabilization/camera_motion.pb.h"
#include "video/content_analysis/motion_stabilization/region_flow.pb.h"

namespace video {
namespace stabilization {
namespace {

// Counts destructions to show who owns the data.
struct Tracked {
  // The counter is optional: objects made by Fill pass none, so their destruction goes unrecorded.
  // A counter that is passed must outlive the object, since the destructor writes through it.
  explicit Tracked(int v, int* deaths = nullptr) : value(v), deaths(deaths) {}
  ~Tracked() {
    if (deaths) ++*deaths;
  }
  int value;
  int* deaths;
};

// The types bound here must agree with what Fill pushes for each tag, because a push of another
// type is fatal.
StreamingBuffer ThreeTags(int overlap) {
  return StreamingBuffer({TaggedPointerType<RegionFlowFeatureList>("features"),
                          TaggedPointerType<CameraMotion>("motion"),
                          TaggedPointerType<Tracked>("tracked")},
                         overlap);
}

void Fill(StreamingBuffer* buffer, const std::string& tag, int n) {
  for (int i = 0; i < n; ++i) {
    if (tag == "features") {
      auto list = std::make_unique<RegionFlowFeatureList>();
      // The width serves only as a marker: entry i carries i, which lets a test see which entry is
      // now at the front.
      list->set_frame_width(i);
      buffer->PushDatum(tag, std::move(list));
    } else if (tag == "motion") {
      // Uses the raw pointer form of PushDatum, so both forms get covered. Nothing here deletes
      // the object; the buffer has to take it over.
      buffer->PushDatum(tag, new CameraMotion);
    } else {
      // Every tag other than the two above lands here, so a mistyped tag would push a Tracked
      // under it.
      buffer->PushDatum(tag, std::make_unique<Tracked>(i));
    }
  }
}

TEST(StreamingBufferTest, NoTags) {
  StreamingBuffer buffer({}, 2);
  EXPECT_EQ(buffer.LongestBufferSize(), 0);
  EXPECT_TRUE(buffer.Tags().empty());
  EXPECT_TRUE(buffer.TruncateBuffer(false));
  EXPECT_TRUE(buffer.TruncateBuffer(true));
  EXPECT_FALSE(buffer.HasTag("features"));
}

TEST(StreamingBufferTest, ConfigurationErrorsAreFatal) {
  // The patterns are regular expressions, hence the escaped parentheses. Each statement runs in a
  // child process, so the pushes below leave the parent's buffer unchanged.
  EXPECT_DEATH(StreamingBuffer({TaggedPointerType<CameraMotion>("motion"),
                                TaggedPointerType<Tracked>("motion")},
                               0),
               "data_config_.find\\(item.first\\) == data_config_.end\\(\\) Tag motion "
               "already exists");
  EXPECT_DEATH(StreamingBuffer({}, -1), "Check failed: overlap >= 0 ");
  StreamingBuffer buffer = ThreeTags(0);
  EXPECT_DEATH(buffer.PushDatum("motion", new Tracked(1)),
               "data_config_\\[tag\\] == brix::FastTypeId<PointerType<T>>\\(\\)");
  EXPECT_DEATH(buffer.PushDatum("saliency", new Tracked(1)), "Check failed: HasTag\\(tag\\) ");
  EXPECT_DEATH(buffer.BufferSize("saliency"), "Check failed: HasTag\\(tag\\) ");
  // A negative index is fatal, whereas an index at or past the size yields null, as the next test
  // shows.
  EXPECT_DEATH(buffer.PeekDatum<CameraMotion>("motion", -1), "Check failed: frame_index >= 0 ");
  EXPECT_DEATH(buffer.TakeDatum<CameraMotion>("motion", -1), "Check failed: frame_index >= 0 ");
}

TEST(StreamingBufferTest, PeekTakeAndOwnership) {
  int deaths = 0;
  {
    // The inner scope ends the buffer's life before the last count of deaths is read.
    StreamingBuffer buffer = ThreeTags(0);
    for (int i = 0; i < 3; ++i) buffer.PushDatum("tracked", std::make_unique<Tracked>(i, &deaths));
    buffer.PushDatum("tracked", std::unique_ptr<Tracked>());  // an entry without datum
    Fill(&buffer, "features", 2);
    EXPECT_EQ(buffer.BufferSize("tracked"), 4);
    EXPECT_EQ(buffer.LongestBufferSize(), 4);

    ASSERT_NE(buffer.PeekDatum<Tracked>("tracked", 1), nullptr);
    EXPECT_EQ(buffer.PeekDatum<Tracked>("tracked", 1)->value, 1);
    EXPECT_EQ(buffer.PeekDatum<Tracked>("tracked", 3), nullptr);
    EXPECT_EQ(buffer.PeekDatum<Tracked>("tracked", 4), nullptr);  // at the size
    EXPECT_EQ(buffer.TakeDatum<Tracked>("tracked", 4), nullptr);
    EXPECT_EQ(buffer.PeekDatum<CameraMotion>("features", 0), nullptr);  // another type
    EXPECT_EQ(buffer.PeekDatum<RegionFlowFeatureList>("features", 1)->frame_width(), 1);

    std::unique_ptr<Tracked> taken = buffer.TakeDatum<Tracked>("tracked", 1);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->value, 1);
    // Taking a datum empties its slot but keeps the entry, so the size stays 4 and later indices
    // do not shift.
    EXPECT_EQ(buffer.BufferSize("tracked"), 4);
    EXPECT_EQ(buffer.PeekDatum<Tracked>("tracked", 1), nullptr);
    EXPECT_EQ(buffer.TakeDatum<Tracked>("tracked", 1), nullptr);
    // These are borrowed pointers: all[0] dangles once the DiscardData call below drops the front
    // entry, so it must be read before that.
    const std::vector<const Tracked*> all = buffer.PeekAllData<Tracked>("tracked");
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0]->value, 0);
    EXPECT_EQ(all[1], nullptr);
    EXPECT_EQ(all[2]->value, 2);
    EXPECT_EQ(all[3], nullptr);

    buffer.DiscardData("tracked", 1);
    EXPECT_EQ(deaths, 1);  // the dropped entry's datum
    taken.reset();
    EXPECT_EQ(deaths, 2);  // the taken one belongs to the caller
  }
  // Of the three entries left, only the one with value 2 still holds a datum; the taken slot and
  // the null push add nothing, giving 2 + 1 = 3.
  EXPECT_EQ(deaths, 3);  // the buffer drops the rest
}

TEST(StreamingBufferTest, HaveEqualSize) {
  StreamingBuffer buffer = ThreeTags(0);
  Fill(&buffer, "features", 2);
  Fill(&buffer, "motion", 2);
  Fill(&buffer, "tracked", 1);
  EXPECT_TRUE(buffer.HaveEqualSize({}));
  EXPECT_TRUE(buffer.HaveEqualSize({"unknown"}));  // not looked up
  EXPECT_TRUE(buffer.HaveEqualSize({"features", "motion"}));
  EXPECT_FALSE(buffer.HaveEqualSize({"features", "motion", "tracked"}));
  // With a second tag there is a size to compare, so the unknown name is looked up and hits the
  // check.
  EXPECT_DEATH(buffer.HaveEqualSize({"features", "unknown"}), "Check failed: HasTag\\(tag\\) ");
}

TEST(StreamingBufferTest, TruncateTable) {
  struct Case {
    std::vector<int> sizes;  // features, motion, tracked
    bool flush;
    bool result;
    std::vector<int> after;
  };
  // All cases use an overlap of 2. For sizes 5, 5, 4 without flush, 5 - 2 = 3 entries leave each
  // queue, so 2, 2, 1 remain, and the result is false because the third queue ends up short of the
  // overlap. With flush the queues end empty, yet the uneven sizes still give false.
  const std::vector<Case> cases = {
      {{5, 5, 5}, false, true, {2, 2, 2}},
      {{5, 5, 4}, false, false, {2, 2, 1}},
      {{5, 5, 5}, true, true, {0, 0, 0}},
      {{5, 5, 4}, true, false, {0, 0, 0}},
      {{2, 1, 0}, false, true, {2, 1, 0}},  // nothing beyond the overlap
      {{1, 1, 1}, false, true, {1, 1, 1}},
  };
  const std::vector<std::string> tags = {"features", "motion", "tracked"};
  for (const Case& c : cases) {
    // Truncation changes the queues, so each case needs a fresh buffer.
    StreamingBuffer buffer = ThreeTags(2);
    for (int t = 0; t < 3; ++t) Fill(&buffer, tags[t], c.sizes[t]);
    EXPECT_EQ(buffer.TruncateBuffer(c.flush), c.result)
        << c.sizes[0] << c.sizes[1] << c.sizes[2] << " flush " << c.flush;
    for (int t = 0; t < 3; ++t) EXPECT_EQ(buffer.BufferSize(tags[t]), c.after[t]) << tags[t];
  }
  // The most recent entries stay.
  StreamingBuffer buffer = ThreeTags(2);
  // Widths 0 to 4 go in and the first three are dropped, which leaves 3 at the front.
  Fill(&buffer, "features", 5);
  buffer.TruncateBuffer(false);
  EXPECT_EQ(buffer.PeekDatum<RegionFlowFeatureList>("features", 0)->frame_width(), 3);
}

TEST(StreamingBufferTest, DiscardData) {
  StreamingBuffer buffer = ThreeTags(0);
  Fill(&buffer, "features", 3);
  Fill(&buffer, "motion", 3);
  buffer.DiscardData("tracked", 2);  // empty: nothing
  EXPECT_EQ(buffer.BufferSize("tracked"), 0);
  buffer.DiscardData("features", 1);
  EXPECT_EQ(buffer.PeekDatum<RegionFlowFeatureList>("features", 0)->frame_width(), 1);
  // The vector type is spelled out because a bare braced pair of string literals could also
  // initialize a std::string from two pointers. The count of 10 exceeds the 2 and 3 entries left,
  // and both queues simply become empty.
  buffer.DiscardData(std::vector<std::string>{"features", "motion"}, 10);  // beyond the queue
  EXPECT_EQ(buffer.BufferSize("features"), 0);
  EXPECT_EQ(buffer.BufferSize("motion"), 0);
  // Emptied queues keep their tags. Sorting makes the comparison independent of the order in which
  // Tags returns them.
  std::vector<std::string> tags = buffer.Tags();
  std::sort(tags.begin(), tags.end());
  EXPECT_EQ(tags, (std::vector<std::string>{"features", "motion", "tracked"}));
}

}  // namespace
}  // namespace stabilization
}  // namespace video
