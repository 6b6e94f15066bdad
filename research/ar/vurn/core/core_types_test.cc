// Frames, notes, data, shapes, key frames, note channels and actor binding.
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "research/ar/vurn/core/director.h"
#include "research/ar/vurn/core/shape.h"
#include "research/ar/vurn/core/testing/fake_actors.h"
#include "util/brix/any.h"

namespace vurn {
namespace {

using testing::FakeRecognizer;
using testing::FakeTracker;
using testing::Gate;

TEST(BrixAnyTest, TypedAccessAndSharedCopies) {
  brix::Any empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.type_id(), nullptr);
  auto payload = std::make_shared<int>(7);
  brix::Any a(payload);
  EXPECT_EQ(a.type_id(), brix::FastTypeId<std::shared_ptr<int>>());
  EXPECT_NE(a.type_id(), brix::FastTypeId<std::shared_ptr<float>>());
  EXPECT_EQ(a.get<std::shared_ptr<float>>(), nullptr);
  brix::Any copy = a;
  **copy.get<std::shared_ptr<int>>() = 9;
  EXPECT_EQ(*payload, 9);  // copies share the payload
  // The three owners are payload, a and copy; get returns a pointer to the held shared_ptr, so
  // reading through it adds no owner.
  EXPECT_EQ(payload.use_count(), 3);
  EXPECT_EQ(a.type(), typeid(std::shared_ptr<int>));
}

// Type and name together pick the entry, so a second string replaces the first and leaves one
// entry, while an int under the same name makes two.
TEST(DataTest, AbsentSecondWriteAndTwoTypesUnderOneName) {
  Data data;
  EXPECT_EQ(data.GetShared<std::string>(Data::default_name), nullptr);
  data.SetShared(Data::default_name, std::make_shared<std::string>("first"));
  data.SetShared(Data::default_name, std::make_shared<std::string>("second"));
  EXPECT_EQ(data.size(), 1u);
  EXPECT_EQ(*data.GetShared<std::string>(Data::default_name), "second");
  data.SetShared(Data::default_name, std::make_shared<int>(3));
  EXPECT_EQ(data.size(), 2u);
  EXPECT_EQ(*data.GetShared<int>(Data::default_name), 3);
  EXPECT_EQ(*data.GetShared<std::string>(Data::default_name), "second");
  EXPECT_EQ(data.GetShared<int>("other"), nullptr);
  EXPECT_STREQ(Data::default_name, "::vurn::Data::default_name");
}

TEST(FrameAndNoteTest, Defaults) {
  auto frame = Frame::Create();
  EXPECT_EQ(frame->id(), Frame::kNoId);
  EXPECT_EQ(frame->timestamp(), absl::InfinitePast());
  Note a(5);
  Note b(5);
  EXPECT_GT(a.id(), 0);
  EXPECT_EQ(b.id(), a.id() + 1);
  EXPECT_EQ(a.frame_id(), 5);
  EXPECT_EQ(a.status(), Note::kNew);
  EXPECT_EQ(a.source(), "");
  a.SetText("anchor");
  EXPECT_EQ(*a.data().GetShared<std::string>(Data::default_name), "anchor");
}

// Bounds are laid out as least x, least y, greatest x, greatest y. The centre is ((0.25 + 0.75) /
// 2, (0.5 + 0.9) / 2) = (0.5, 0.7); the mean of these corners is the same, so the test does not
// tell the two methods apart.
TEST(ShapeTest, BoundsAndCentreOfFourCorners) {
  Shape2D shape;
  EXPECT_EQ(shape.scale, 1.0f);
  EXPECT_EQ(shape.rotation, 0.0f);
  const float corners[4][2] = {{0.25f, 0.5f}, {0.75f, 0.5f}, {0.75f, 0.9f}, {0.25f, 0.9f}};
  for (const auto& c : corners) shape.AddPoint(c[0], c[1]);
  shape.UpdateBounds();
  EXPECT_EQ(shape.num_points(), 4);
  EXPECT_FLOAT_EQ(shape.bounds()[0], 0.25f);
  EXPECT_FLOAT_EQ(shape.bounds()[1], 0.5f);
  EXPECT_FLOAT_EQ(shape.bounds()[2], 0.75f);
  EXPECT_FLOAT_EQ(shape.bounds()[3], 0.9f);
  EXPECT_FLOAT_EQ(shape.center()[0], 0.5f);
  EXPECT_FLOAT_EQ(shape.center()[1], 0.7f);
}

TEST(KeyFrameTest, OldestAndReleasingOneOfTwoHandles) {
  Gate gate;
  FakeTracker tracker("tracker", &gate);
  EXPECT_EQ(tracker.OldestKeyFrame(), -1);
  auto first = tracker.AddKeyFrame(5);
  auto second = tracker.AddKeyFrame(5);
  auto later = tracker.AddKeyFrame(7);
  EXPECT_EQ(first->frame_id(), 5u);
  EXPECT_EQ(tracker.OldestKeyFrame(), 5);
  first.reset();
  EXPECT_EQ(tracker.OldestKeyFrame(), 5);  // the other handle keeps it
  second.reset();
  EXPECT_EQ(tracker.OldestKeyFrame(), 7);
  // Key frame 7 lies before 8 and goes although later still holds a handle to it; unlike reset,
  // this call does not wait for the handles.
  tracker.ReleaseKeyFramesBefore(8);
  EXPECT_EQ(tracker.OldestKeyFrame(), -1);
  later.reset();  // releasing an id no longer registered is harmless
  EXPECT_EQ(tracker.OldestKeyFrame(), -1);
}

// Records every status a listener hears, with the note id.
struct Heard {
  int64_t note_id;
  int status;
};

// Drives a note channel without a director or worker; heard_ keeps the announcements in the order
// they come, so tests can check both number and sequence.
class NoteChannelTest : public ::testing::Test {
 protected:
  NoteChannelTest() : tracker_("tracker", &gate_) {
    tracker_.AddNoteListener([this](const Note& note) {
      heard_.push_back({note.id(), note.status()});
      EXPECT_EQ(note.source(), "recognizer");
    });
    channel_ = tracker_.CreateNoteChannel("recognizer");
    frame_ = Frame::Create();
  }
  // Locks the channel's mutex for the snapshot, so callers must not already hold it.
  size_t StoredNotes() {
    camtrack::MutexLock l(channel_->mutex());
    return channel_->Snapshot().size();
  }

  // Members are built in this order: the tracker is given the gate's address, so gate_ must come
  // first and outlive it.
  Gate gate_;
  FakeTracker tracker_;
  NoteChannel* channel_;
  std::shared_ptr<Frame> frame_;
  std::vector<Heard> heard_;
};

TEST_F(NoteChannelTest, AcceptedNoteIsStoredAndAnnouncedOnce) {
  auto note = std::make_unique<Note>(1);
  const int64_t id = note->id();
  EXPECT_TRUE(channel_->AddNote(*frame_, std::move(note)));
  ASSERT_EQ(heard_.size(), 1u);
  EXPECT_EQ(heard_[0].note_id, id);
  EXPECT_EQ(heard_[0].status, Note::kAccepted);
  EXPECT_EQ(StoredNotes(), 1u);
  EXPECT_EQ(channel_->source(), "recognizer");
  EXPECT_EQ(channel_->log_prefix().find("tracker:recognizer:"), 0u);
  EXPECT_EQ(channel_->log_prefix().size(), std::string("tracker:recognizer:").size() + 10);
}

TEST_F(NoteChannelTest, RefusedNotesAreNeverStoredAndAnnouncedOnce) {
  // Both answers must look alike from outside: AddNote returns false and the listener hears a
  // single kDropped, with no kAccepted before it.
  for (FakeTracker::Answer answer : {FakeTracker::kRefuse, FakeTracker::kAcceptButDrop}) {
    // heard_ is shared by both rounds, so without the clear the second would count two.
    heard_.clear();
    tracker_.answer = answer;
    auto note = std::make_unique<Note>(1);
    const int64_t id = note->id();
    EXPECT_FALSE(channel_->AddNote(*frame_, std::move(note)));
    ASSERT_EQ(heard_.size(), 1u) << answer;
    EXPECT_EQ(heard_[0].note_id, id);
    EXPECT_EQ(heard_[0].status, Note::kDropped);
    EXPECT_EQ(StoredNotes(), 0u);
  }
}

TEST_F(NoteChannelTest, DroppedNoteStaysUntilTheNextCleanUp) {
  auto note = std::make_unique<Note>(1);
  // The channel owns the note after the move, so this pointer is good only while the note is
  // stored; id is copied for the checks made after the clean-up.
  Note* kept = note.get();
  const int64_t id = note->id();
  ASSERT_TRUE(channel_->AddNote(*frame_, std::move(note)));
  {
    // The status is changed under the channel's mutex, and the scope ends before StoredNotes locks
    // the same mutex.
    camtrack::MutexLock l(channel_->mutex());
    kept->set_status(Note::kDropped);  // the tracker loses the thing
  }
  EXPECT_EQ(StoredNotes(), 1u);
  ASSERT_EQ(heard_.size(), 1u);
  // The next note's AddNote cleans up first: the drop is announced once.
  ASSERT_TRUE(channel_->AddNote(*frame_, std::make_unique<Note>(2)));
  // In order: the first note accepted, the first note dropped, the second note accepted. One note
  // remains stored because the dropped one is gone by then.
  ASSERT_EQ(heard_.size(), 3u);
  EXPECT_EQ(heard_[1].note_id, id);
  EXPECT_EQ(heard_[1].status, Note::kDropped);
  EXPECT_EQ(heard_[2].status, Note::kAccepted);
  EXPECT_EQ(StoredNotes(), 1u);
}

TEST_F(NoteChannelTest, ListenersReachChannelsMadeBeforeAndAfter) {
  int calls = 0;
  tracker_.AddNoteListener([&calls](const Note&) { ++calls; });
  // The fixture's listener expects this source name on the notes it hears, so the new channel must
  // use it too; the ids tell the two channels apart.
  NoteChannel* later = tracker_.CreateNoteChannel("recognizer");
  ASSERT_TRUE(channel_->AddNote(*frame_, std::make_unique<Note>(1)));
  ASSERT_TRUE(later->AddNote(*frame_, std::make_unique<Note>(1)));
  EXPECT_EQ(calls, 2);
  EXPECT_NE(later->id(), channel_->id());
  tracker_.RemoveNoteChannel(later);  // destroys its notes unannounced
  EXPECT_EQ(calls, 2);
}

TEST(RecognizerBindingTest, ConnectsThroughTheDirector) {
  Gate gate;
  gate.OpenAll();
  Director director("Director");
  auto tracker = std::make_unique<FakeTracker>("tracker", &gate);
  // The raw pointers are taken before ownership moves to the director; they stay valid as long as
  // it lives, since the actors are deleted with their managers.
  FakeTracker* t = tracker.get();
  director.AddActor(std::move(tracker), true);
  auto recognizer = std::make_unique<FakeRecognizer>("recognizer", &gate);
  FakeRecognizer* r = recognizer.get();
  // The tracker must join first: bind runs inside this call, and connecting a note source to a
  // tracker without a director is fatal.
  director.AddActor(std::move(recognizer), false,
                    [t](Actor* a) { static_cast<Recognizer*>(a)->SetNoteTracker(t); });
  EXPECT_EQ(r->tracker(), t);
  NoteChannel* channel = r->notes();
  EXPECT_EQ(r->notes(), channel);
  EXPECT_EQ(channel->source(), "recognizer");
  EXPECT_EQ(channel->tracker(), t);
  // The id is copied first so that nothing reads channel after ReleaseNotes.
  const uint64_t old_id = channel->id();
  r->ReleaseNotes();
  // The next request connects a new channel.
  EXPECT_NE(r->notes()->id(), old_id);
}

TEST(RecognizerBindingDeathTest, MisuseIsFatal) {
  // The threadsafe style runs each death statement in a fresh process that starts this test from
  // the top, instead of relying on a bare fork, which would not carry other threads along.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Gate gate;
  EXPECT_DEATH(
      {
        FakeTracker t("tracker", &gate);
        FakeRecognizer r("recognizer", &gate);
        r.SetNoteTracker(&t);
      },
      "recognizer:[0-9]+ Check failed: director\\(\\) != nullptr Call to "
      "SetNoteTracker before recognizer is added to director");
  EXPECT_DEATH(
      {
        FakeRecognizer r("recognizer", &gate);
        r.notes();
      },
      "Check failed: tracker_ No tracker set before notes requested");
  // Binding is allowed once only: the second call dies even though it names the same tracker,
  // unlike SetDirector, which accepts the same director again.
  EXPECT_DEATH(
      {
        gate.OpenAll();
        Director director("Director");
        auto tracker = std::make_unique<FakeTracker>("tracker", &gate);
        FakeTracker* t = tracker.get();
        director.AddActor(std::move(tracker), true);
        auto recognizer = std::make_unique<FakeRecognizer>("recognizer", &gate);
        FakeRecognizer* r = recognizer.get();
        director.AddActor(std::move(recognizer), false);
        r->SetNoteTracker(t);
        r->SetNoteTracker(t);
      },
      "Check failed: tracker_ == nullptr Cannot change which tracker to use\\.");
  // ConnectNoteSource is called directly because SetNoteTracker on a bare recognizer would die at
  // the recognizer's own check.
  EXPECT_DEATH(
      {
        FakeTracker t("tracker", &gate);
        FakeRecognizer r("recognizer", &gate);
        t.ConnectNoteSource(&r);
      },
      "tracker:[0-9]+ Check failed: director\\(\\) != nullptr Must add "
      "Tracker to Director before connecting a note source");
  // The first two calls pass, as both name a; only the change to b is fatal.
  EXPECT_DEATH(
      {
        Director a("A");
        Director b("B");
        FakeRecognizer r("recognizer", &gate);
        r.SetDirector(&a);
        r.SetDirector(&a);
        r.SetDirector(&b);
      },
      "actor:[0-9]+ Check failed: .* Cannot change directors");
  EXPECT_DEATH(
      {
        Shape2D shape;
        shape.AddPoint(1, 2);
        // A point list of odd length cannot come from AddPoint; only a broken
        // subclass could make one.
        struct Broken : Shape2D {
          // One lone coordinate makes the length odd, and the two that AddPoint adds would keep it
          // odd.
          void Break() { points_.push_back(3); }
        };
        Broken broken;
        broken.Break();
        broken.AddPoint(4, 5);
      },
      "shape:[0-9]+ Check failed: points\\.size\\(\\) % N == 0 ");
}

}  // namespace
}  // namespace vurn
