/*
 * Loads a shared library at run time and exchanges serialized messages with its C entry points.
 * Loading checks the path, opens the library and asks for its version before a client exists, so a
 * client always holds an open handle at first. Each request then takes one route: look up the
 * entry by name, pass the serialized bytes, parse the reply. Closing unloads a loaded extension
 * before the library itself, and the destructor does it if nobody did earlier.
 */
#include "speech/grammar/zumbrel/api/validators/sorbe_native_api_client.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>

namespace speech {
namespace zumbrel {
namespace {

using Entry = int (*)(const char* request, size_t request_size, char** response,
                      int32_t* response_size);

// dlerror gives null when there is no error, which a std::string must not be built from.
std::string DlError() {
  const char* text = dlerror();
  return text == nullptr ? "" : text;
}

}  // namespace

SorbeNativeApiClient::~SorbeNativeApiClient() { Close(); }

std::unique_ptr<SorbeNativeApiClient> SorbeNativeApiClient::Create(const std::string& path) {
  std::string error;
  return Load(path, &error);
}

std::unique_ptr<SorbeNativeApiClient> SorbeNativeApiClient::Load(const std::string& path,
                                                                 std::string* error) {
  struct stat info;
  // dlopen searches the system's library directories for a name without a slash; requiring an
  // absolute path rules that out.
  if (path.empty() || path[0] != '/' || stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    *error = "not an absolute path of a regular file: " + path;
    return nullptr;
  }
  void* handle = dlopen(path.c_str(), RTLD_LAZY);
  if (handle == nullptr) {
    *error = DlError();
    return nullptr;
  }
  return Open(handle, error);
}

// Takes over the handle: it is either closed here, when the version is too low, or owned by the
// returned client.
std::unique_ptr<SorbeNativeApiClient> SorbeNativeApiClient::Open(void* handle,
                                                                 std::string* error) {
  if (GetInfo(handle) < MinimumVersion()) {
    dlclose(handle);
    return nullptr;
  }
  return std::unique_ptr<SorbeNativeApiClient>(new SorbeNativeApiClient(handle));
}

int32_t SorbeNativeApiClient::GetInfo(void* handle) {
  sorbe::GetInfoRequest request;
  sorbe::GetInfoResponse response;
  std::string error;
  // A failed call counts as version -1, so Open needs no separate error path.
  if (!CallEntry(handle, "SorbeNativeApiGetInfo", request, &response, &error)) return -1;
  return response.version();
}

bool SorbeNativeApiClient::Annotate(const sorbe::AnnotationsRequest& request,
                                    sorbe::AnnotationsResponse* response) {
  std::string error;
  return CallEntry(handle_, "SorbeNativeApiAnnotate", request, response, &error);
}

bool SorbeNativeApiClient::UnloadExtension() {
  sorbe::UnloadExtensionRequest request;
  sorbe::UnloadExtensionResponse response;
  std::string error;
  if (!CallEntry(handle_, "SorbeNativeApiUnloadExtension", request, &response, &error)) {
    return false;
  }
  extension_loaded_ = false;
  return true;
}

void SorbeNativeApiClient::Close() {
  // Makes a second Close harmless, such as the destructor's after an explicit one.
  if (handle_ == nullptr) return;
  // Must come before dlclose, since the entry it calls lives in the library.
  if (extension_loaded_) UnloadExtension();
  dlclose(handle_);
  handle_ = nullptr;
}

bool SorbeNativeApiClient::CallEntry(void* handle, const char* entry_name,
                                     const google::protobuf::MessageLite& request,
                                     google::protobuf::MessageLite* response,
                                     std::string* error) {
  // Clears any older error, so that DlError reports this lookup.
  dlerror();
  auto entry = reinterpret_cast<Entry>(dlsym(handle, entry_name));
  if (entry == nullptr) {
    *error = DlError();
    return false;
  }
  std::string bytes;
  if (!request.SerializeToString(&bytes)) bytes.clear();
  char* reply = nullptr;
  int32_t reply_size = 0;
  entry(bytes.data(), bytes.size(), &reply, &reply_size);
  // An empty reply skips parsing, so without this the caller's old contents would pass for the
  // answer.
  response->Clear();
  bool parsed = false;
  if (reply_size == 0) {
    parsed = true;  // an empty message
  } else if (reply != nullptr && reply_size > 0) {
    parsed = response->ParseFromArray(reply, reply_size);
  }
  // The library must allocate the reply with malloc. Parsing has copied what it needs by now, and
  // freeing null does nothing.
  free(reply);
  return parsed;
}

}  // namespace zumbrel
}  // namespace speech
