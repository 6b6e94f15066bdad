// vesko::Pipeline: one running graph of streams, their output sinks, the
// threads that drive them and the session's resource manager.
//
// Calling order: SetResourceManager, AddStream for every stream, then Connect,
// AddThread and AddOutputStream in any order, then Start once and Wait once.
// Cancel may come from another thread at any time after Start.
#ifndef SPEECH_VESKO3_PIPELINE_PIPELINE_H_
#define SPEECH_VESKO3_PIPELINE_PIPELINE_H_

#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/core/thread.h"
#include "speech/vesko3/pipeline/stream.h"

namespace vesko {

class Pipeline;

// Reads its input until the end and writes every object to its outputs, in
// the order they were attached; closes input and outputs on the way out. A
// std::bad_alloc out of a read, write or close is caught here and ends the
// thread with OutOfMemoryStatus; a thread that ends out of memory cancels
// its pipeline (when it has one), so that the session ends now and not at
// the end of its audio.
class PipelineThread : public Thread {
 public:
  // stream: the name of the stream that input reads, for the log. pipeline
  // may be null; else it outlives the thread's run.
  PipelineThread(std::shared_ptr<InputStream> input, std::string stream,
                 Pipeline* pipeline = nullptr);
  Res Run() override;
  void AddOutput(std::shared_ptr<OutputStream> output) {
    outputs_.push_back(std::move(output));
  }

 private:
  // Closes input and outputs and returns status.
  Res End(Res status);

  std::shared_ptr<InputStream> input_;
  std::list<std::shared_ptr<OutputStream>> outputs_;
  const std::string stream_;
  Pipeline* const pipeline_;
};

class Pipeline {
 public:
  Pipeline();
  // Releases threads, outputs, streams, then the manager. The owner must have
  // waited for the pipeline first.
  virtual ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Takes ownership; a manager set before is deleted.
  virtual void SetResourceManager(ResourceManager* mgr);
  virtual ResourceManager* GetResourceManager();

  Res AddStream(std::shared_ptr<InputStream> stream);
  Res FindStream(const std::string& name, std::shared_ptr<InputStream>* out) const;
  bool HasStream(const std::string& name) const;
  // Connects the stream named to after the stream named from (or after a
  // stream object that need not be in the pipeline).
  Res Connect(const std::string& from, const std::string& to);
  Res Connect(const std::shared_ptr<InputStream>& from, const std::string& to);
  // Makes sure a thread drives the named stream.
  Res AddThread(const std::string& name);
  // Attaches output to the thread of the named stream.
  Res AddOutputStream(const std::string& name, std::shared_ptr<OutputStream> output);

  // Starts every thread, then the manager's prefetching.
  virtual Res Start();
  // Joins every thread, then finishes every stream; the first error, or an
  // out-of-memory status in place of the cancellation it caused.
  virtual Res Wait();
  // Cancels every stream; the last failure, or OK.
  virtual Res Cancel();

  const std::unordered_map<std::string, std::shared_ptr<InputStream>>& streams() const {
    return streams_;
  }

 private:
  std::unique_ptr<ResourceManager> mgr_;
  std::unordered_map<std::string, std::shared_ptr<InputStream>> streams_;
  std::unordered_map<std::string, std::shared_ptr<OutputStream>> outputs_;
  std::unordered_map<std::string, std::shared_ptr<PipelineThread>> threads_;
  // The streams each stream reads from, by name: a connection that would
  // close a cycle is refused (such streams would own each other and wait on
  // each other's data forever).
  std::unordered_map<std::string, std::vector<std::string>> upstream_;

  bool IsUpstreamOf(const std::string& upstream, const std::string& stream) const;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_PIPELINE_PIPELINE_H_
