// Log-safe forms of user text. Recognition contexts carry contact names,
// application names and other personal text; log lines and status messages
// print the redacted forms instead, which keep a message's structure (types,
// counts, numbers, affinities) and hide only its texts.
#ifndef SPEECH_VESKO3_CONTEXT_REDACTED_TEXT_H_
#define SPEECH_VESKO3_CONTEXT_REDACTED_TEXT_H_

#include <string>
#include <string_view>

#include "google/protobuf/message.h"

namespace vesko {

// "<N bytes>", N the size of text.
std::string RedactedText(std::string_view text);

// Replaces, at any depth, the value of every string and bytes field of
// message (singular, repeated, in extensions and map entries) with its
// RedactedText form, and drops the unknown fields, which could hold text
// too.
void RedactMessage(google::protobuf::Message* message);

// A copy of message with every text redacted as RedactMessage does.
template <typename M>
M RedactedCopy(const M& message) {
  M copy(message);
  RedactMessage(&copy);
  return copy;
}

}  // namespace vesko

#endif  // SPEECH_VESKO3_CONTEXT_REDACTED_TEXT_H_
