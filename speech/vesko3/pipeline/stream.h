// Stream interfaces and the data objects that cross stream boundaries.
//
// Data moves by pull: a consumer calls Read, the stream reads what it needs
// from its inputs and hands back one object or a status. Objects travel as
// shared pointers to const and are never changed once produced. Every
// connection goes through the upstream stream's tee (tee.h), which lets any
// number of consumers on any threads read one stream.
#ifndef SPEECH_VESKO3_PIPELINE_STREAM_H_
#define SPEECH_VESKO3_PIPELINE_STREAM_H_

#include <memory>
#include <string>
#include <vector>

#include "speech/common/status.h"
#include "speech/vesko3/core/object.h"

namespace google {
namespace protobuf {
class Message;
}  // namespace protobuf
}  // namespace google

namespace vesko {

class Params;
class ResourceManager;
class Tee;

using ObjectPtr = std::shared_ptr<const Object>;

// Bytes (raw audio from the recognizer's input).
class String : public Object {
 public:
  String() = default;
  explicit String(std::string value) : value(std::move(value)) {}
  std::string value;
};

template <typename T>
class Vector : public Object {
 public:
  Vector() = default;
  explicit Vector(std::vector<T> values) : values(std::move(values)) {}
  std::vector<T> values;
};

// Gives an object a tag that marks its channel or branch.
class TaggedInterface {
 public:
  virtual ~TaggedInterface() = default;
  virtual std::string tag() const = 0;
};

template <typename T>
class TaggedObject : public T, public TaggedInterface {
 public:
  TaggedObject() = default;
  explicit TaggedObject(std::string tag) : tag_(std::move(tag)) {}
  TaggedObject(const T& value, std::string tag) : T(value), tag_(std::move(tag)) {}
  std::string tag() const override { return tag_; }
  void set_tag(std::string tag) { tag_ = std::move(tag); }

 private:
  std::string tag_;
};

// The tag of an object; the empty string for an untagged object or null.
std::string TagOf(const Object* object);
inline std::string TagOf(const ObjectPtr& object) { return TagOf(object.get()); }

// An object that wraps one message.
class MessageBaseObject : public Object {
 public:
  virtual const google::protobuf::Message& message() const = 0;
};

template <typename T>
class MessageObject : public MessageBaseObject {
 public:
  explicit MessageObject(std::unique_ptr<T> message) : message_(std::move(message)) {}
  explicit MessageObject(const T& message) : message_(new T(message)) {}
  const T& message() const override { return *message_; }

 private:
  std::unique_ptr<T> message_;
};

// A producer of objects.
class InputStream : public Object {
 public:
  InputStream();
  // Checks that no tee sibling still views this stream.
  ~InputStream() override;
  InputStream(const InputStream&) = delete;
  InputStream& operator=(const InputStream&) = delete;

  // Receives the merged parameters; called once, after the resource manager
  // and the name are set and before any Connect.
  virtual Res Init(const Params& params);
  // OK with one object (possibly null), END_OF_STREAM at the end, or an error.
  virtual Res Read(ObjectPtr* out);
  // The consumer is done; travels upstream until a tee sibling.
  virtual Res Close();
  // Called on every named stream after all pipeline threads have ended.
  virtual Res Finish();
  // Makes reads through this stream's tee fail with STREAM_CANCELED.
  virtual Res Cancel();
  // Gives the stream an upstream input; streams without inputs refuse.
  virtual Res Connect(std::shared_ptr<InputStream> input);
  virtual std::string name() const;

  void set_name(std::string name) { name_ = std::move(name); }
  ResourceManager* GetResourceManager() const { return resource_manager_; }
  void SetResourceManager(ResourceManager* mgr) { resource_manager_ = mgr; }
  // The tee, while the stream has consumers; null otherwise.
  Tee* tee() const { return tee_.get(); }

 private:
  friend class Tee;
  friend class TeeInputStream;
  friend Res ConnectThroughTee(const std::shared_ptr<InputStream>& upstream,
                               const std::shared_ptr<InputStream>& downstream);

  ResourceManager* resource_manager_ = nullptr;
  std::unique_ptr<Tee> tee_;
  std::string name_;
};

// A stream with exactly one upstream input.
class TransitStream : public InputStream {
 public:
  Res Close() override;
  Res Connect(std::shared_ptr<InputStream> input) override;

 protected:
  const std::shared_ptr<InputStream>& input() const { return input_; }

 private:
  std::shared_ptr<InputStream> input_;
};

// A sink.
class OutputStream : public Object {
 public:
  OutputStream() = default;
  OutputStream(const OutputStream&) = delete;
  OutputStream& operator=(const OutputStream&) = delete;

  virtual Res Init(const Params& params);
  virtual Res Write(ObjectPtr object);
  virtual Res Close();

  std::string name() const { return name_; }
  void set_name(std::string name) { name_ = std::move(name); }
  ResourceManager* GetResourceManager() const { return resource_manager_; }
  void SetResourceManager(ResourceManager* mgr) { resource_manager_ = mgr; }

 private:
  ResourceManager* resource_manager_ = nullptr;
  std::string name_;
};

// Connects downstream after upstream through upstream's tee (created on the
// first connection).
Res ConnectThroughTee(const std::shared_ptr<InputStream>& upstream,
                      const std::shared_ptr<InputStream>& downstream);

}  // namespace vesko

#endif  // SPEECH_VESKO3_PIPELINE_STREAM_H_
