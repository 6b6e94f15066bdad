#include "speech/vesko3/pipeline/tee.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/notification.h"
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"

namespace vesko {
namespace {

// Produces the integers 0, 1, 2, ... as Strings, then `end` (END_OF_STREAM by
// default); counts every call of Read.
class CountingStream : public InputStream {
 public:
  explicit CountingStream(int count, Res end = Res(END_OF_STREAM))
      : count_(count), end_(end) {}
  Res Read(ObjectPtr* out) override {
    ++reads;
    if (next_ >= count_) return end_;
    *out = std::make_shared<String>(std::to_string(next_++));
    return Res();
  }
  std::atomic<int> reads{0};

 private:
  int count_;
  int next_ = 0;
  Res end_;
};

// Accepts any input, like a consumer stream.
class Sink : public TransitStream {
 public:
  using TransitStream::input;
};

std::string Text(const ObjectPtr& o) {
  auto s = std::dynamic_pointer_cast<const String>(o);
  return s ? s->value : "<not a string>";
}

std::shared_ptr<InputStream> Sibling(const std::shared_ptr<InputStream>& base) {
  auto sink = std::make_shared<Sink>();
  EXPECT_FALSE(ConnectThroughTee(base, sink).IsError());
  return sink->input();
}

// Short names of the statuses these tests meet.
std::string ShortName(int32_t code) {
  if (code == END_OF_STREAM) return "EOS";
  if (code == STREAM_CANCELED) return "CANCELED";
  if (code == STREAM_BROKEN) return "BROKEN";
  return std::to_string(code);
}

// Reads one object and returns its text, or the status's short name.
std::string ReadOne(InputStream* s) {
  ObjectPtr o;
  Res r = s->Read(&o);
  if (r.IsError()) return ShortName(r.code());
  return Text(o);
}

Tee* TeeOf(InputStream* base) { return base->tee(); }

// Sequences of reads on two siblings a and b: each step is 'a' or 'b'; the
// expected outputs and the buffer size after each step.
TEST(TeeTest, ReadSequences) {
  struct Case {
    std::string name;
    int objects;
    Res end;
    std::string steps;
    std::vector<std::string> outputs;
    std::vector<int> buffer_sizes;
    int base_reads;
  };
  const std::vector<Case> cases = {
      {"one sibling", 3, Res(END_OF_STREAM), "aaaaa",
       {"0", "1", "2", "EOS", "EOS"}, {0, 0, 0, 0, 0}, 4},
      {"lockstep keeps one object", 2, Res(END_OF_STREAM), "abab",
       {"0", "0", "1", "1"}, {1, 0, 1, 0}, 2},
      {"three ahead", 3, Res(END_OF_STREAM), "aaabbb",
       {"0", "1", "2", "0", "1", "2"}, {1, 2, 3, 2, 1, 0}, 3},
      {"error is sticky after draining", 2, Res(STREAM_BROKEN), "aaabbbab",
       {"0", "1", "BROKEN", "0", "1", "BROKEN", "BROKEN", "BROKEN"},
       {1, 2, 2, 1, 0, 0, 0, 0}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto base = std::make_shared<CountingStream>(c.objects, c.end);
    base->set_name("src");
    std::shared_ptr<InputStream> a = Sibling(base);
    std::shared_ptr<InputStream> b =
        c.steps.find('b') != std::string::npos ? Sibling(base) : nullptr;
    std::vector<std::string> outputs;
    std::vector<int> sizes;
    for (char step : c.steps) {
      outputs.push_back(ReadOne(step == 'a' ? a.get() : b.get()));
      sizes.push_back(TeeOf(base.get())->BufferSizeForTest());
    }
    EXPECT_EQ(outputs, c.outputs);
    EXPECT_EQ(sizes, c.buffer_sizes);
    EXPECT_EQ(base->reads.load(), c.base_reads);
  }
}

TEST(TeeTest, EndOfStreamWakesWaitingSibling) {
  // The base blocks inside Read until released, so the second sibling must
  // wait for the first one's read.
  class BlockingStream : public InputStream {
   public:
    Res Read(ObjectPtr*) override {
      entered.Notify();
      release.WaitForNotification();
      ++reads;
      return Res(END_OF_STREAM);
    }
    base::Notification entered, release;
    std::atomic<int> reads{0};
  };
  auto base = std::make_shared<BlockingStream>();
  auto a = Sibling(base);
  auto b = Sibling(base);
  std::string a_result, b_result;
  std::thread ta([&] { a_result = ReadOne(a.get()); });
  base->entered.WaitForNotification();
  std::thread tb([&] { b_result = ReadOne(b.get()); });
  base->release.Notify();
  ta.join();
  tb.join();
  EXPECT_EQ(a_result, "EOS");
  EXPECT_EQ(b_result, "EOS");
  EXPECT_EQ(ReadOne(a.get()), "EOS");
  EXPECT_EQ(ReadOne(b.get()), "EOS");
  EXPECT_EQ(base->reads.load(), 1);
}

TEST(TeeTest, CancelDropsBufferedObjects) {
  auto base = std::make_shared<CountingStream>(10);
  auto a = Sibling(base);
  auto b = Sibling(base);
  EXPECT_EQ(ReadOne(a.get()), "0");
  EXPECT_EQ(ReadOne(a.get()), "1");
  EXPECT_FALSE(base->Cancel().IsError());
  EXPECT_EQ(ReadOne(a.get()), "CANCELED");
  EXPECT_EQ(ReadOne(b.get()), "CANCELED");
  EXPECT_EQ(base->reads.load(), 2);
}

TEST(TeeTest, SiblingDestructionDropsOnlyWhatItAloneNeeded) {
  auto base = std::make_shared<CountingStream>(10);
  auto a = Sibling(base);
  auto b = Sibling(base);
  auto c = Sibling(base);
  // a reads 0..2; b reads 0; c reads nothing.
  for (int i = 0; i < 3; ++i) ReadOne(a.get());
  ReadOne(b.get());
  EXPECT_EQ(TeeOf(base.get())->BufferSizeForTest(), 3);
  c.reset();  // c still needed 0: it goes; 1 and 2 stay for b.
  EXPECT_EQ(TeeOf(base.get())->BufferSizeForTest(), 2);
  EXPECT_EQ(ReadOne(b.get()), "1");
  b.reset();  // b alone still needed 2.
  EXPECT_EQ(TeeOf(base.get())->BufferSizeForTest(), 0);
  EXPECT_EQ(ReadOne(a.get()), "3");
}

TEST(TeeTest, LastSiblingRemovesTeeAndReteeStartsFresh) {
  auto base = std::make_shared<CountingStream>(10);
  auto a = Sibling(base);
  auto b = Sibling(base);
  ReadOne(a.get());
  EXPECT_EQ(TeeOf(base.get())->SiblingCount(), 2);
  a.reset();
  b.reset();
  EXPECT_EQ(TeeOf(base.get()), nullptr);
  // A fresh tee: splitting is allowed again and the buffer starts empty.
  auto c = Sibling(base);
  EXPECT_EQ(TeeOf(base.get())->BufferSizeForTest(), 0);
  EXPECT_EQ(ReadOne(c.get()), "1");
}

TEST(TeeTest, NamesAndConnections) {
  auto base = std::make_shared<CountingStream>(1);
  base->set_name("frontend");
  auto a = Sibling(base);
  EXPECT_EQ(a->name(), "frontend");  // not "frontend_tee"
  Res r = a->Connect(base);
  EXPECT_EQ(r.code(), STREAM_NOT_CONNECTABLE);

  // A stream that takes no input refuses without a message, and the refused
  // first sibling takes the tee with it.
  auto other = std::make_shared<CountingStream>(1);
  auto source = std::make_shared<CountingStream>(1);
  r = ConnectThroughTee(source, other);
  EXPECT_EQ(r.code(), STREAM_NOT_CONNECTABLE);
  EXPECT_STREQ(r.Message(), "");
  EXPECT_EQ(TeeOf(source.get()), nullptr);

  auto transit = std::make_shared<Sink>();
  EXPECT_FALSE(transit->Connect(base).IsError());
  r = transit->Connect(base);
  EXPECT_EQ(r.code(), STREAM_NOT_CONNECTABLE);
  EXPECT_STREQ(r.Message(), "Stream supports only a single input.");
}

TEST(TeeDeathTest, SplitAfterReadIsFatal) {
  auto base = std::make_shared<CountingStream>(3);
  base->set_name("early");
  auto a = Sibling(base);
  ReadOne(a.get());
  EXPECT_DEATH(Sibling(base),
               "Check failed: !info_->read_called_ early: Tee.Split\\(\\) may "
               "not be called after reading from the stream.");
}

TEST(TeeTest, ConcurrentSiblingsSeeEveryObjectInOrder) {
  constexpr int kObjects = 2000;
  constexpr int kSiblings = 4;
  auto base = std::make_shared<CountingStream>(kObjects);
  std::vector<std::shared_ptr<InputStream>> siblings;
  for (int i = 0; i < kSiblings; ++i) siblings.push_back(Sibling(base));
  std::vector<std::vector<std::string>> seen(kSiblings);
  std::vector<std::thread> threads;
  for (int i = 0; i < kSiblings; ++i) {
    threads.emplace_back([&, i] {
      for (;;) {
        std::string s = ReadOne(siblings[i].get());
        if (s == "EOS") break;
        seen[i].push_back(s);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kSiblings; ++i) {
    ASSERT_EQ(seen[i].size(), static_cast<size_t>(kObjects));
    for (int k = 0; k < kObjects; ++k) ASSERT_EQ(seen[i][k], std::to_string(k));
  }
  EXPECT_EQ(base->reads.load(), kObjects + 1);
  EXPECT_EQ(TeeOf(base.get())->BufferSizeForTest(), 0);
}

// Two threads reading one lone sibling: the base is never read by both at
// once, and every object reaches exactly one of them.
TEST(TeeTest, LoneSiblingReadFromTwoThreads) {
  class ExclusiveStream : public CountingStream {
   public:
    using CountingStream::CountingStream;
    Res Read(ObjectPtr* out) override {
      if (inside.exchange(true)) overlapped = true;
      Res r = CountingStream::Read(out);
      inside = false;
      return r;
    }
    std::atomic<bool> inside{false};
    std::atomic<bool> overlapped{false};
  };
  constexpr int kObjects = 4000;
  auto base = std::make_shared<ExclusiveStream>(kObjects);
  auto a = Sibling(base);
  std::vector<std::vector<int>> seen(2);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (;;) {
        std::string s = ReadOne(a.get());
        if (s == "EOS") break;
        seen[t].push_back(std::stoi(s));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(base->overlapped.load());
  std::vector<int> all = seen[0];
  all.insert(all.end(), seen[1].begin(), seen[1].end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<size_t>(kObjects));
  for (int k = 0; k < kObjects; ++k) ASSERT_EQ(all[k], k);
  // Each thread got its objects in order.
  for (const auto& s : seen) EXPECT_TRUE(std::is_sorted(s.begin(), s.end()));
  EXPECT_EQ(ReadOne(a.get()), "EOS");
  EXPECT_EQ(TeeOf(base.get())->BufferSizeForTest(), 0);
}

}  // namespace
}  // namespace vesko
