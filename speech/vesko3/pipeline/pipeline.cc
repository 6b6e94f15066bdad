/*
 * Keeps a graph of named streams and runs the threads that pull objects through it. Connect and
 * AddThread attach consumers to a stream through tees, and each PipelineThread reads a copy of its
 * stream and writes every object to its outputs until the end or an error. Start launches the
 * threads and then the prefetch; Wait joins them, finishes the streams and picks the status to
 * report. Cancel may come from outside or from a thread that ran out of memory, so it can run
 * while other threads are reading.
 */
#include "speech/vesko3/pipeline/pipeline.h"

#include <new>
#include <unordered_set>

#include "base/logging.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/pipeline/copy_stream.h"
#include "speech/vesko3/pipeline/tee.h"

namespace vesko {

PipelineThread::PipelineThread(std::shared_ptr<InputStream> input, std::string stream,
                               Pipeline* pipeline)
    : input_(std::move(input)), stream_(std::move(stream)), pipeline_(pipeline) {
  // Checks the member, since the parameter has been moved from.
  CHECK(input_ != nullptr);
}

// Every lock of the tees and streams below is released as an exception
// leaves them, so catching here leaves no shared state half-updated: the
// stream that threw is never read or written again.
Res PipelineThread::Run() {
  ObjectPtr object;
  for (;;) {
    Res status;
    // Read and Write have separate handlers so that the status can name the stream that ran out of
    // memory.
    try {
      status = input_->Read(&object);
    } catch (const std::bad_alloc&) {
      status = OutOfMemoryStatus(stream_);
    }
    // The end of the input is the normal way to finish and is reported as success.
    if (status.IsError()) return End(status.code() == END_OF_STREAM ? Res() : status);
    // Without outputs the thread still reads, and drops what it gets. The first failing write ends
    // the thread, so outputs added later miss that object.
    for (const auto& output : outputs_) {
      Res written;
      try {
        written = output->Write(object);
      } catch (const std::bad_alloc&) {
        written = OutOfMemoryStatus(output->name());
      }
      if (written.IsError()) return End(written);
    }
  }
}

Res PipelineThread::End(Res status) {
  // Generic because input and outputs have different types. A failed Close is only logged and
  // never replaces the status the thread ended with.
  const auto close = [](auto& stream) {
    Res closed;
    try {
      closed = stream.Close();
    } catch (const std::bad_alloc&) {
      closed = OutOfMemoryStatus(stream.name());
    }
    if (closed.IsError()) LOG(ERROR) << "Close error: " << closed;
  };
  close(*input_);
  for (const auto& output : outputs_) close(*output);
  // The other threads would otherwise carry on with a session that has already failed. The
  // pipeline pointer may be null, in which case nobody is canceled.
  if (status.Is(speech::RECOGNIZER_ALLOCATION_FAILED) && pipeline_ != nullptr) {
    Res canceled = pipeline_->Cancel();
    if (canceled.IsError()) LOG(ERROR) << "Error during Cancel: " << canceled;
  }
  return status;
}

Pipeline::Pipeline() {
  streams_.max_load_factor(1.0f);
  outputs_.max_load_factor(1.0f);
  threads_.max_load_factor(1.0f);
}

Pipeline::~Pipeline() {
  // Threads go first, since they point back to this pipeline and hold streams and outputs; the
  // resource manager goes last and so outlives the pipeline's own hold on the streams.
  threads_.clear();
  outputs_.clear();
  streams_.clear();
  mgr_.reset();
}

void Pipeline::SetResourceManager(ResourceManager* mgr) { mgr_.reset(mgr); }

ResourceManager* Pipeline::GetResourceManager() { return mgr_.get(); }

Res Pipeline::AddStream(std::shared_ptr<InputStream> stream) {
  CHECK(stream != nullptr);
  // A copy, because the stream is moved into the map below and the name is still needed for the
  // duplicate message.
  const std::string name = stream->name();
  if (name.empty()) {
    LOG(ERROR) << "Streams in a pipeline must have names.";
    return Res(BAD_STREAM_NAME);
  }
  if (!streams_.emplace(name, std::move(stream)).second) {
    LOG(ERROR) << "Duplicate stream name " << name;
    return Res(DUPLICATE_STREAM);
  }
  return Res();
}

Res Pipeline::FindStream(const std::string& name,
                         std::shared_ptr<InputStream>* out) const {
  auto it = streams_.find(name);
  if (it == streams_.end()) {
    return Res(STREAM_NOT_FOUND, "Stream '" + name + "' not found.");
  }
  // Callers that only want to know whether the stream exists pass null.
  if (out != nullptr) *out = it->second;
  return Res();
}

bool Pipeline::HasStream(const std::string& name) const {
  return streams_.count(name) != 0;
}

Res Pipeline::Connect(const std::string& from, const std::string& to) {
  std::shared_ptr<InputStream> from_stream;
  RETURN_IF_ERROR(FindStream(from, &from_stream));
  return Connect(from_stream, to);
}

Res Pipeline::Connect(const std::shared_ptr<InputStream>& from,
                      const std::string& to) {
  std::shared_ptr<InputStream> to_stream;
  RETURN_IF_ERROR(FindStream(to, &to_stream));
  const std::string& from_name = from->name();
  // A new edge closes a cycle if its target already feeds its source. With a to b and b to c
  // connected, connecting c to a finds a upstream of c and is refused.
  if (from_name == to || IsUpstreamOf(to, from_name)) {
    return Res(STREAM_NOT_CONNECTABLE, "Connecting '" + from_name + "' to '" + to +
                                           "' would close a cycle of streams.");
  }
  RETURN_IF_ERROR(ConnectThroughTee(from, to_stream));
  // Recorded only after the connection succeeded, so the cycle check sees real edges only.
  upstream_[to].push_back(from_name);
  return Res();
}

bool Pipeline::IsUpstreamOf(const std::string& upstream, const std::string& stream) const {
  // Walks against the data flow, depth first. The pointers refer to strings inside upstream_,
  // which does not change during the walk.
  std::vector<const std::string*> todo = {&stream};
  std::unordered_set<std::string> seen = {stream};
  while (!todo.empty()) {
    const std::string* name = todo.back();
    todo.pop_back();
    auto it = upstream_.find(*name);
    if (it == upstream_.end()) continue;
    for (const std::string& from : it->second) {
      if (from == upstream) return true;
      // A stream reached over two branches is expanded once.
      if (seen.insert(from).second) todo.push_back(&from);
    }
  }
  return false;
}

Res Pipeline::AddThread(const std::string& name) {
  std::shared_ptr<InputStream> stream;
  RETURN_IF_ERROR(FindStream(name, &stream));
  // One thread per stream: a repeated call succeeds without attaching a second copy.
  if (threads_.count(name) != 0) return Res();
  auto copy = std::make_shared<CopyStream>();
  RETURN_IF_ERROR(ConnectThroughTee(stream, copy));
  threads_[name] = std::make_shared<PipelineThread>(std::move(copy), name, this);
  return Res();
}

Res Pipeline::AddOutputStream(const std::string& name,
                              std::shared_ptr<OutputStream> output) {
  RETURN_IF_ERROR(FindStream(name, nullptr));
  RETURN_IF_ERROR(AddThread(name));
  // Outputs of the same stream share its thread and are written in the order they were added.
  threads_[name]->AddOutput(output);
  outputs_[output->name()] = std::move(output);
  return Res();
}

Res Pipeline::Start() {
#ifdef SPEECH_PHONE_RECOGNIZER
  // Checked before any thread runs, so a missing manager is a status.
  if (mgr_ == nullptr) {
    return Res(INVARIANT_VIOLATED,
               "No ResourceManager available. Did you call SetResourceManager()?");
  }
#endif
  for (auto& entry : threads_) {
    Res status = entry.second->Start();
    if (status.IsError()) {
      LOG(ERROR) << "Failed to start pipeline thread: " << status;
      return status;
    }
  }
  CHECK_NOTNULL(mgr_.get());
  return mgr_->StartPrefetch();
}

Res Pipeline::Wait() {
#ifdef SPEECH_PHONE_RECOGNIZER
  if (mgr_ != nullptr) RETURN_IF_ERROR(mgr_->WaitForPrefetch());
#endif
  Res first;
  // A thread out of memory cancels the others: its status, not theirs, says
  // why the session ended.
  const auto keep = [&first](const Res& status) {
    if (!status.IsError()) return;
    // The first error wins, with one exception: STREAM_CANCELED followed by an allocation failure
    // yields the latter, whichever order the threads are joined in.
    if (!first.IsError() ||
        (first.Is(STREAM_CANCELED) && status.Is(speech::RECOGNIZER_ALLOCATION_FAILED))) {
      first = status;
    }
  };
  // All threads are joined before any stream is finished, and an error does not cut either loop
  // short.
  for (auto& entry : threads_) keep(entry.second->Join());
  for (auto& entry : streams_) {
    Res status;
    try {
      status = entry.second->Finish();
    } catch (const std::bad_alloc&) {
      status = OutOfMemoryStatus(entry.first);
    }
    keep(status);
  }
  return first;
}

Res Pipeline::Cancel() {
#ifdef SPEECH_PHONE_RECOGNIZER
  if (mgr_ != nullptr) RETURN_IF_ERROR(mgr_->StopPrefetch());
#endif
  Res last;
  for (auto& entry : streams_) {
    Res status = entry.second->Cancel();
    // Every stream is canceled even if one fails; unlike in Wait, the last error is the one
    // returned.
    if (status.IsError()) last = status;
  }
  return last;
}

}  // namespace vesko
