/*
 * Supplies the default behaviour of the stream base classes and the function that joins two
 * streams. A plain input stream is at its end at once and refuses inputs, while a TransitStream
 * keeps one input and passes Close on to it. Cancel acts on the tee, so it has no effect on a
 * stream without consumers.
 */
#include "speech/vesko3/pipeline/stream.h"

#include "base/logging.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/pipeline/tee.h"

namespace vesko {

std::string TagOf(const Object* object) {
  const auto* tagged = dynamic_cast<const TaggedInterface*>(object);
  return tagged != nullptr ? tagged->tag() : std::string();
}

InputStream::InputStream() = default;

InputStream::~InputStream() {
  CHECK(tee_ == nullptr || tee_->SiblingCount() == 0);
}

Res InputStream::Init(const Params&) { return Res(); }
Res InputStream::Read(ObjectPtr*) { return Res(END_OF_STREAM); }
Res InputStream::Close() { return Res(); }
Res InputStream::Finish() { return Res(); }
Res InputStream::Cancel() {
  if (tee_ != nullptr) return tee_->Cancel();
  return Res();
}
Res InputStream::Connect(std::shared_ptr<InputStream>) {
  return Res(STREAM_NOT_CONNECTABLE);
}
std::string InputStream::name() const { return name_; }

Res TransitStream::Close() {
  if (input_ != nullptr) return input_->Close();
  return Res();
}

Res TransitStream::Connect(std::shared_ptr<InputStream> input) {
  if (input_ != nullptr) {
    return Res(STREAM_NOT_CONNECTABLE, "Stream supports only a single input.");
  }
  input_ = std::move(input);
  return Res();
}

Res OutputStream::Init(const Params&) { return Res(); }
Res OutputStream::Write(ObjectPtr) { return Res(); }
Res OutputStream::Close() { return Res(); }

Res ConnectThroughTee(const std::shared_ptr<InputStream>& upstream,
                      const std::shared_ptr<InputStream>& downstream) {
  if (upstream->tee_ == nullptr) {
    // The tee's info holds upstream itself, a cycle that the last sibling's destructor breaks by
    // resetting tee_. A size of 0 turns the buffer limit off.
    upstream->tee_ = std::make_unique<Tee>(
        std::make_shared<TeeInfo>(upstream, /*max_buffer_size=*/0));
  }
  // Split fails a CHECK once reading has begun, so connect every consumer first.
  std::shared_ptr<InputStream> sibling = upstream->tee_->Split();
  // A refused sibling is dropped here; for the first one that also removes
  // the tee again.
  return downstream->Connect(std::move(sibling));
}

}  // namespace vesko
