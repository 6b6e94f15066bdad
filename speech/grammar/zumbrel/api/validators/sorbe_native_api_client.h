// Client of the outside date-annotation library: loads it by path, refuses
// versions below the minimum and exchanges serialized messages with its C
// entries.
//
// Every entry has the C signature
//   int Entry(const char* request, size_t request_size,
//             char** response, int32_t* response_size);
// the library mallocs the response and the caller frees it. Entries are
// looked up with dlsym at each call. One client belongs to one validator and
// is used from one thread at a time.
#ifndef SPEECH_GRAMMAR_ZUMBREL_API_VALIDATORS_SORBE_NATIVE_API_CLIENT_H_
#define SPEECH_GRAMMAR_ZUMBREL_API_VALIDATORS_SORBE_NATIVE_API_CLIENT_H_

#include <cstdint>
#include <memory>
#include <string>

#include "speech/grammar/zumbrel/annotations/sorbe_api.pb.h"

namespace speech {
namespace zumbrel {

class SorbeNativeApiClient {
 public:
  ~SorbeNativeApiClient();
  SorbeNativeApiClient(const SorbeNativeApiClient&) = delete;
  SorbeNativeApiClient& operator=(const SorbeNativeApiClient&) = delete;

  static int32_t MinimumVersion() { return 8084000; }

  // Load with the error text dropped.
  static std::unique_ptr<SorbeNativeApiClient> Create(const std::string& path);
  // Loads the library at path, which must be an absolute path naming an
  // existing regular file (a bare name would be searched on the library
  // path); null, with the reason in *error, otherwise or when dlopen fails.
  static std::unique_ptr<SorbeNativeApiClient> Load(const std::string& path, std::string* error);
  // A client over the handle when the library's version is high enough;
  // otherwise the handle is closed and null returned.
  static std::unique_ptr<SorbeNativeApiClient> Open(void* handle, std::string* error);
  // The library's version: 0 when it reports none, -1 when the call fails.
  static int32_t GetInfo(void* handle);

  // False when the entry is missing or the response does not parse.
  bool Annotate(const sorbe::AnnotationsRequest& request, sorbe::AnnotationsResponse* response);
  bool UnloadExtension();
  // Unloads a loaded extension, then closes the library. The destructor
  // closes a client that is still open.
  void Close();

 private:
  explicit SorbeNativeApiClient(void* handle) : handle_(handle) {}

  // The one path by which messages cross to the library.
  static bool CallEntry(void* handle, const char* entry_name,
                        const google::protobuf::MessageLite& request,
                        google::protobuf::MessageLite* response, std::string* error);

  void* handle_;
  bool extension_loaded_ = false;
};

}  // namespace zumbrel
}  // namespace speech

#endif  // SPEECH_GRAMMAR_ZUMBREL_API_VALIDATORS_SORBE_NATIVE_API_CLIENT_H_
