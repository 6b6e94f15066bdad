/*
 * Runs whole pipelines over small in-memory streams and checks the statuses and objects that come
 * out. Test sources sit at the upstream end, CopyStreams pass objects on, and VectorOutputStreams
 * collect what the pipeline threads write, which Texts turns into strings. A test that runs a
 * pipeline sets a resource manager, adds and connects its streams, calls Start and then Wait.
 * Outputs and counters are looked at only after Wait has returned, when the threads have ended.
 */
#include "speech/vesko3/pipeline/pipeline.h"

#include <atomic>
#include <string>
#include <vector>

#include "base/notification.h"
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/pipeline/copy_stream.h"

namespace vesko {
namespace {

// Produces "0".."n-1" then `end`.
class Source : public InputStream {
 public:
  // Passing an error as end makes the source fail after n objects instead of ending normally.
  Source(const std::string& name, int n, Res end = Res(END_OF_STREAM))
      : n_(n), end_(end) {
    set_name(name);
  }
  Res Read(ObjectPtr* out) override {
    // Counted before the end check, so reading n = 2 to the end leaves reads at 3.
    ++reads;
    if (i_ >= n_) return end_;
    *out = std::make_shared<String>(std::to_string(i_++));
    return Res();
  }
  Res Finish() override {
    ++finished;
    return Res();
  }
  // Atomic because pipeline threads call Read; finished can stay a plain int since it is examined
  // only after Wait.
  std::atomic<int> reads{0};
  int finished = 0;

 private:
  int n_, i_ = 0;
  Res end_;
};

std::shared_ptr<CopyStream> Named(const std::string& name) {
  auto s = std::make_shared<CopyStream>();
  s->set_name(name);
  return s;
}

// The cast is unchecked, so each collected object must be a non-null String.
std::vector<std::string> Texts(const VectorOutputStream& out) {
  std::vector<std::string> texts;
  for (const ObjectPtr& o : out.items()->values) {
    texts.push_back(std::static_pointer_cast<const String>(o)->value);
  }
  return texts;
}

std::shared_ptr<VectorOutputStream> Output(const std::string& name) {
  auto out = std::make_shared<VectorOutputStream>();
  out->set_name(name);
  return out;
}

TEST(PipelineTest, BuildErrors) {
  Pipeline p;
  Res r = p.AddStream(std::make_shared<CopyStream>());
  EXPECT_EQ(r.code(), BAD_STREAM_NAME);
  ASSERT_FALSE(p.AddStream(Named("a")).IsError());
  EXPECT_EQ(p.AddStream(Named("a")).code(), DUPLICATE_STREAM);
  r = p.Connect("a", "missing");
  EXPECT_EQ(r.code(), STREAM_NOT_FOUND);
  EXPECT_STREQ(r.Message(), "Stream 'missing' not found.");
  EXPECT_EQ(p.AddThread("missing").code(), STREAM_NOT_FOUND);
  EXPECT_EQ(p.AddOutputStream("missing", Output("o")).code(), STREAM_NOT_FOUND);
  EXPECT_TRUE(p.HasStream("a"));
  EXPECT_FALSE(p.HasStream("b"));
}

TEST(PipelineTest, RunsThreadsIntoOutputsInOrder) {
  Pipeline p;
  p.SetResourceManager(new ResourceManager);
  auto src = std::make_shared<Source>("src", 3);
  auto idle = std::make_shared<Source>("idle", 5);
  ASSERT_FALSE(p.AddStream(src).IsError());
  ASSERT_FALSE(p.AddStream(idle).IsError());
  ASSERT_FALSE(p.AddStream(Named("copy")).IsError());
  ASSERT_FALSE(p.Connect("src", "copy").IsError());
  auto out1 = Output("out1");
  auto out2 = Output("out2");
  ASSERT_FALSE(p.AddOutputStream("copy", out1).IsError());
  // Both outputs hang on the same stream, and each must receive the full sequence, not a share of
  // it.
  ASSERT_FALSE(p.AddOutputStream("copy", out2).IsError());
  ASSERT_FALSE(p.AddThread("copy").IsError());  // already there
  ASSERT_FALSE(p.Start().IsError());
  EXPECT_FALSE(p.Wait().IsError());
  EXPECT_EQ(Texts(*out1), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(Texts(*out2), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(idle->reads.load(), 0);  // nothing reads it
  EXPECT_EQ(src->finished, 1);
  // Finish reaches even a stream that was never read.
  EXPECT_EQ(idle->finished, 1);
}

TEST(PipelineTest, WaitReturnsStreamFailure) {
  Pipeline p;
  p.SetResourceManager(new ResourceManager);
  auto ok = std::make_shared<Source>("ok", 2);
  // The first read yields "0" and the second fails with STREAM_BROKEN.
  auto bad = std::make_shared<Source>("bad", 1, Res(STREAM_BROKEN, "gone"));
  p.AddStream(ok);
  p.AddStream(bad);
  auto out = Output("o");
  p.AddOutputStream("ok", out);
  // This stream has no output, so without an explicit thread nothing would read it and the failure
  // would never show.
  p.AddThread("bad");
  ASSERT_FALSE(p.Start().IsError());
  Res r = p.Wait();
  EXPECT_EQ(r.code(), STREAM_BROKEN);
  // The failure in one thread must not cost the other its objects: "0" and "1" both arrive.
  EXPECT_EQ(Texts(*out).size(), 2u);
}

TEST(PipelineTest, WithoutThreadsStartAndWaitOnlyPrefetchAndFinish) {
  Pipeline p;
  p.SetResourceManager(new ResourceManager);
  auto s = std::make_shared<Source>("s", 1);
  p.AddStream(s);
  EXPECT_FALSE(p.Start().IsError());
  EXPECT_FALSE(p.Wait().IsError());
  EXPECT_EQ(s->reads.load(), 0);
  EXPECT_EQ(s->finished, 1);
}

// Blocks in Read until released, then yields one object per call.
class GatedSource : public InputStream {
 public:
  GatedSource() { set_name("gated"); }
  Res Read(ObjectPtr* out) override {
    entered.Notify();
    release.WaitForNotification();
    *out = std::make_shared<String>("x");
    return Res();
  }
  base::Notification entered, release;
};

TEST(PipelineTest, CancelDeliversObjectInFlightThenCanceled) {
  Pipeline p;
  p.SetResourceManager(new ResourceManager);
  auto src = std::make_shared<GatedSource>();
  p.AddStream(src);
  auto out = Output("o");
  p.AddOutputStream("gated", out);
  ASSERT_FALSE(p.Start().IsError());
  // Cancel has to land while the thread is already inside Read. A read that starts after the tee
  // is cancelled is refused at once, and "x" would never reach the output.
  src->entered.WaitForNotification();
  EXPECT_FALSE(p.Cancel().IsError());
  // Released only after Cancel has returned. The object in flight is still written, and the next
  // read gets STREAM_CANCELED, which Wait reports.
  src->release.Notify();
  Res r = p.Wait();
  EXPECT_EQ(r.code(), STREAM_CANCELED);
  EXPECT_EQ(Texts(*out), (std::vector<std::string>{"x"}));
}

TEST(PipelineDeathTest, StartWithoutManager) {
  Pipeline p;
  // The expected text is a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(p.Start(), "'mgr_.get\\(\\)' Must be non NULL");
}

TEST(CopyStreamTest, RegisteredAndUnconnectedRead) {
  // Create hands over a raw pointer that the caller must delete.
  Object* o = ObjectRegistry::Instance::get()->Create("CopyStream");
  ASSERT_NE(dynamic_cast<CopyStream*>(o), nullptr);
  delete o;
  o = ObjectRegistry::Instance::get()->Create("VectorOutputStream");
  ASSERT_NE(dynamic_cast<VectorOutputStream*>(o), nullptr);
  delete o;
  CopyStream c;
  ObjectPtr out;
  Res r = c.Read(&out);
  EXPECT_EQ(r.code(), INITIALIZATION_ERROR);
  EXPECT_STREQ(r.Message(), "");
}

}  // namespace
}  // namespace vesko
