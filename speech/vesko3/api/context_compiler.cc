/*
 * Turns integer handles into holders and runs context compiles on the resource manager a holder
 * keeps. Construct makes an empty holder, either init function loads a manager into it, and
 * Compile takes its own reference to that manager, finds the context model and has it write the
 * files. The holder's mutex covers only the swap and copy of the manager pointer, never a load or
 * a compile.
 */
#include "speech/vesko3/api/context_compiler.h"

#include <new>
#include <utility>

#include "base/logging.h"
#include "speech/common/error_codes.h"
#include "speech/common/proto/recognition_context.pb.h"
#include "speech/vesko3/api/zorbel_recognizer.h"
#include "speech/vesko3/context/context_aware_model.h"
#include "speech/vesko3/pipeline/pipeline.pb.h"

namespace vesko {
namespace {

// The reverse of the cast in ContextCompilerConstruct. Only zero can be told apart as bad, so any
// other value must come from there and not have been deleted yet.
ContextCompilerHolder* HolderOf(int64_t handle) {
  return reinterpret_cast<ContextCompilerHolder*>(static_cast<intptr_t>(handle));
}

constexpr char kNotConstructed[] = "Context compiler is not constructed.";

// Loads a manager with create; on success it replaces the holder's.
template <typename Create>
bool Init(ContextCompilerHolder* holder, Create create) {
  // create answers true on failure, which is why the log line ends in "1". Whatever it left in
  // created is deleted, null included, and the holder is not touched.
  ResourceManager* created = nullptr;
  const bool failed = create(&created);
  if (failed) {
    LOG(ERROR) << "Error loading resources from config file: " << failed;
    delete created;
    return false;
  }
  holder->set_manager(std::shared_ptr<ResourceManager>(created));
  return true;
}

}  // namespace

// Returns a copy made under the lock, so the caller's reference outlives a later set_manager.
std::shared_ptr<ResourceManager> ContextCompilerHolder::manager() const {
  MutexLock lock(&mu_);
  return manager_;
}

void ContextCompilerHolder::set_manager(std::shared_ptr<ResourceManager> manager) {
  // Takes over the previous manager so that, if this was the last reference, its destructor runs
  // after the lock is gone and a manager() call on another thread does not wait for it.
  std::shared_ptr<ResourceManager> old;
  {
    MutexLock lock(&mu_);
    old = std::move(manager_);
    manager_ = std::move(manager);
  }
  // old is released here, outside the lock.
}

int64_t ContextCompilerConstruct() {
  return static_cast<int64_t>(reinterpret_cast<intptr_t>(new ContextCompilerHolder));
}

bool ContextCompilerDelete(int64_t handle) {
  ContextCompilerHolder* holder = HolderOf(handle);
  if (holder == nullptr) {
    LOG(ERROR) << kNotConstructed;
    return false;
  }
  delete holder;
  return true;
}

bool ContextCompilerInitFromFile(int64_t handle, const std::string& path,
                                 const std::list<std::string>& dirs) {
  ContextCompilerHolder* holder = HolderOf(handle);
  if (holder == nullptr) {
    LOG(ERROR) << kNotConstructed;
    return false;
  }
  return Init(holder, [&](ResourceManager** out) {
    return CreateResourceManagerFromFile(path, dirs, out);
  });
}

bool ContextCompilerInitFromProto(int64_t handle, const void* bytes, size_t size,
                                  const std::list<std::string>& dirs) {
  ContextCompilerHolder* holder = HolderOf(handle);
  if (holder == nullptr) {
    LOG(ERROR) << kNotConstructed;
    return false;
  }
  PipelineDef def;
  // Bad bytes are refused before Init, so the holder keeps the manager it had.
  if (bytes == nullptr || !def.ParseFromArray(bytes, static_cast<int>(size))) {
    LOG(ERROR) << "Error loading context proto.";
    return false;
  }
  return Init(holder, [&](ResourceManager** out) {
    return CreateResourceManagerFromDef(def, dirs, out);
  });
}

bool ContextCompilerCompile(int64_t handle, const void* bytes, size_t size,
                            const std::string& output_dir, const std::string& second_path) {
  ContextCompilerHolder* holder = HolderOf(handle);
  if (holder == nullptr) {
    LOG(ERROR) << kNotConstructed;
    return false;
  }
  // Held for the whole call: a re-initialisation meanwhile frees the old
  // manager only when this compile is done with it.
  const std::shared_ptr<ResourceManager> manager = holder->manager();
  if (manager == nullptr) {
    LOG(ERROR) << "Context compiler is not initialized.";
    return false;
  }
  speech::common::RecognitionContext context;
  if (bytes == nullptr || !context.ParseFromArray(bytes, static_cast<int>(size))) {
    LOG(ERROR) << "Error loading context proto.";
    return false;
  }
  // A raw pointer into the manager's resources, kept valid by the local shared reference above.
  const ContextAwareModel* model = nullptr;
  const Res lookup = manager->GetContextModel(&model);
  // A failed lookup is only logged; the null check below decides whether to stop. A missing model
  // therefore gives two ERROR lines.
  if (!lookup.ok()) LOG(ERROR) << "Problem finding ContextModel: " << lookup.Message();
  if (model == nullptr) {
    LOG(ERROR) << "ContextModel is null.";
    return false;
  }
  Res status;
  // A contact list too large for the memory left fails this compile alone;
  // the products on disk are replaced only once both are written.
  try {
    status = model->CompileToDisk(context, output_dir, second_path);
  } catch (const std::bad_alloc&) {
    // Turned into a status so that it takes the same log-and-false path as the model's own errors
    // and does not unwind into the JNI caller.
    status = Res(speech::RECOGNIZER_ALLOCATION_FAILED, "out of memory");
  }
  if (!status.ok()) {
    LOG(ERROR) << "Recognition context compiler error: " << status.Message();
    return false;
  }
  return true;
}

}  // namespace vesko
