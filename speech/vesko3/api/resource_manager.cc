/*
 * Keeps named resources in a map of std::any values and asks a chain of parent managers when a
 * name is not its own. Builders, created through the object registry from a definition's class
 * name, produce the resources; checking a new name and storing its value are separate steps.
 * Registered prefetchers run on a background pool together with those of the ancestors. With
 * SPEECH_PHONE_RECOGNIZER, a lookup that misses waits while prefetch jobs are outstanding, and
 * prefetchers must be registered before StartPrefetch. Waiting lookups take prefetch_jobs_->mu
 * before mu_, so code that stores must not nest the two the other way round.
 */
#include "speech/vesko3/api/resource_manager.h"

#include <chrono>

#include "absl/time/time.h"
#include "base/logging.h"
#include "google/protobuf/text_format.h"
#include "speech/vesko3/core/proto_file_utils.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/core/thread.h"
#include "speech/vesko3/core/thread_pool.h"
#include "speech/vesko3/resource/resource.pb.h"
#include "speech/vesko3/resource/resource_builder.h"

namespace vesko {
namespace {

// Runs one prefetcher on the pool; answers its interruption queries with the
// job's interrupted flag, which the pool raises when it shuts down.
class PrefetcherWrapper : public Runnable, public speech::InterruptedCallback {
 public:
  explicit PrefetcherWrapper(RegisteredResourcePrefetcher* prefetcher)
      : prefetcher_(prefetcher) {}
  Res Run() override {
    prefetcher_->Prefetch(this);
    return Res();
  }
  // The qualified call reads the job's own flag; an unqualified one would resolve to this override
  // and recurse.
  bool IsInterrupted() const override { return Runnable::IsInterrupted(); }

 private:
  // Not owned: the manager that registered the prefetcher deletes it, so it must outlive the job.
  RegisteredResourcePrefetcher* prefetcher_;
};

#ifdef SPEECH_PHONE_RECOGNIZER
// A prefetch job that the manager waits for: the pool deletes every job,
// after running it or unrun at shutdown, and the deletion counts it done.
template <typename Jobs>
class TrackedPrefetcher : public PrefetcherWrapper {
 public:
  // Counts the job at construction, before the pool receives it, so a queued job is already
  // visible to waiters.
  TrackedPrefetcher(RegisteredResourcePrefetcher* prefetcher, std::shared_ptr<Jobs> jobs)
      : PrefetcherWrapper(prefetcher), jobs_(std::move(jobs)) {
    MutexLock lock(&jobs_->mu);
    ++jobs_->outstanding;
  }
  ~TrackedPrefetcher() override {
    MutexLock lock(&jobs_->mu);
    --jobs_->outstanding;
    // Wakes everyone, because WaitForPrefetch and any number of lookups wait on this one
    // condition, each for a different reason.
    jobs_->changed.SignalAll();
  }

 private:
  // Shared with the manager, so the count and its mutex stay valid until the last job is deleted.
  std::shared_ptr<Jobs> jobs_;
};
#endif

#ifdef SPEECH_PHONE_RECOGNIZER
long long MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}
#endif

std::string DefText(const ResourceDef& def) {
  std::string text;
  google::protobuf::TextFormat::PrintToString(def, &text);
  return text;
}

// Creates class_name through the registry as a Base.
template <typename Base>
Res InstantiateAs(const std::string& class_name, Base** out) {
  return ObjectRegistry::Instance::get()->Instantiate<Base>(class_name, out);
}

}  // namespace

ResourceManager::ResourceManager() { resources_.max_load_factor(1.0f); }

ResourceManager::~ResourceManager() {
  pool_.reset();  // interrupts and joins a running prefetch
  // Must follow the join above, since the jobs hold these pointers without owning them. Only this
  // manager's own prefetchers are deleted; a pool may also run those of ancestors, which therefore
  // have to outlive it.
  for (RegisteredResourcePrefetcher* p : prefetchers_) delete p;
}

// Ancestors are searched through FindResource, not through this method, so a miss waits at most
// once, on the jobs of the manager that was asked.
Res ResourceManager::GetResource(const std::string& name, std::any* out) const {
#ifdef SPEECH_PHONE_RECOGNIZER
  Res status = FindResource(name, out);
  if (status.Is(RESOURCE_NOT_DEFINED)) return WaitForResource(name, out);
  return status;
#else
  return FindResource(name, out);
#endif
}

// Never waits. An entry here hides one of the same name in the parent, and *out is left untouched
// on a miss. The reader lock stays held during the parent's search, so locks are taken from child
// to ancestor.
Res ResourceManager::FindResource(const std::string& name, std::any* out) const {
  ReaderMutexLock lock(&mu_);
  auto it = resources_.find(name);
  if (it != resources_.end()) {
    *out = it->second;
    return Res();
  }
  if (parent_ != nullptr) return parent_->FindResource(name, out);
  return Res(RESOURCE_NOT_DEFINED, "Resource '" + name + "' not defined");
}

#ifdef SPEECH_PHONE_RECOGNIZER
Res ResourceManager::WaitForResource(const std::string& name, std::any* out) const {
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + lookup_wait_;
  PrefetchJobs& jobs = *prefetch_jobs_;
  // A store into this manager and the end of a job signal under jobs.mu,
  // so none of them between a miss seen under jobs.mu and the wait goes
  // unnoticed. A store into an ancestor is seen at the latest when the job
  // that made it ends.
  MutexLock lock(&jobs.mu);
  // Set once the lookup is about to wait; it keeps the log line to one per lookup and selects the
  // error text that reports the time spent.
  bool waited = false;
  for (;;) {
    // The lookup comes before both exits below, so a resource stored by the last job just before
    // it ended, or just before the deadline, is still found.
    if (!FindResource(name, out).IsError()) {
      LOG(INFO) << "Delayed resource " << name << " got in " << MillisecondsSince(start)
                << "ms. ";
      return Res();
    }
    // With no job queued or running, nothing is going to store the name.
    if (jobs.outstanding == 0) break;
    if (!waited) {
      VLOG(1) << "Waiting for resource '" << name << "' up to " << lookup_wait_.count() << "ms.";
      waited = true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    // Releases jobs.mu while asleep, so stores and ending jobs can signal. Only the time left is
    // passed: with a 500 ms limit, a wake-up at 200 ms for some other name leaves 300 ms, so
    // repeated signals can't extend the total wait.
    jobs.changed.WaitWithTimeout(&jobs.mu, absl::FromChrono(deadline - now));
  }
  if (!waited) return Res(RESOURCE_NOT_DEFINED, "Resource '" + name + "' not defined");
  return Res(RESOURCE_NOT_DEFINED, "Resource '" + name + "' not defined: waited " +
                                       std::to_string(MillisecondsSince(start)));
}
#endif

// Never waits for a prefetch, so the answer can be false for a name that GetResource would still
// deliver.
bool ResourceManager::HasResource(const std::string& name) const {
  {
    ReaderMutexLock lock(&mu_);
    if (resources_.count(name) != 0) return true;
  }
  return parent_ != nullptr && parent_->HasResource(name);
}

Res ResourceManager::GetContextModel(const ContextAwareModel** model) const {
  *model = nullptr;
  // The model's type needs no definition here: the holder's type is checked
  // by name and only the pointer is taken out.
  const ContextAwareModel* found = nullptr;
  RETURN_IF_ERROR(GetResource("context_model", &found));
  *model = found;
  return Res();
}

// Compares type names rather than type_info objects, so a type matches even if separately loaded
// libraries carry their own type_info for it. An empty std::any reports void and so fails for any
// real resource type.
Res ResourceManager::CheckResourceType(const std::any& value,
                                       const std::string& name,
                                       const std::type_info& requested) {
  const std::type_info& held = value.type();
  if (std::string(held.name()) == requested.name()) return Res();
  return Res(RESOURCE_TYPE_MISMATCH,
             "Error retrieving resource " + name + ": Type " +
                 DemangleTypeName(requested.name()) +
                 " requested, but stored resource " + "is of type " +
                 DemangleTypeName(held.name()) + ".");
}

// Admits a name and value but stores nothing in the map; StoreResource does that.
Res ResourceManager::AddResource(const std::string& name, const void* value) const {
  if (value == nullptr) {
    return Res(INITIALIZATION_ERROR, "resource '" + name + "' has no value");
  }
#ifdef SPEECH_PHONE_RECOGNIZER
  // Has to run before mu_ is locked for writing, because CheckNewName locks mu_ itself.
  RETURN_IF_ERROR(CheckNewName(name));
  MutexLock lock(&mu_);
  // Remembers just the latest admitted pair, which AddPrefetcherIfRequested uses to give a
  // prefetcher its resource's name.
  admitted_name_ = name;
  admitted_value_ = value;
  return Res();
#else
  return CheckNewName(name);
#endif
}

// Looks only in this manager's map, so a child may define a name that an ancestor already has.
Res ResourceManager::CheckNewName(const std::string& name) const {
  if (name.empty()) {
    return Res(INITIALIZATION_ERROR, "resource name is empty or missing");
  }
  ReaderMutexLock lock(&mu_);
  if (resources_.count(name) != 0) {
    return Res(DUPLICATE_RESOURCE,
               "Duplicate definition for resource '" + name + "'");
  }
  return Res();
}

// Overwrites an existing entry without complaint; rejecting duplicates is left to CheckNewName.
void ResourceManager::StoreResource(const std::string& name, std::any value) {
  {
    // This scope ends before prefetch_jobs_->mu is taken. WaitForResource holds that mutex while
    // it locks mu_, so nesting them here in the opposite order could deadlock.
    MutexLock lock(&mu_);
    resources_[name] = std::move(value);
  }
#ifdef SPEECH_PHONE_RECOGNIZER
  // Wakes lookups waiting for a name.
  MutexLock lock(&prefetch_jobs_->mu);
  prefetch_jobs_->changed.SignalAll();
#endif
}

Res ResourceManager::CopyResource(const ResourceManager& source,
                                  const std::string& source_name,
                                  const std::string& new_name) {
  RETURN_IF_ERROR(CheckNewName(new_name));
  std::any value;
  // No lock of this manager is held here, because the lookup may wait for a prefetch and source
  // may be this very manager. The new name is checked first, so a duplicate fails without that
  // wait.
  RETURN_IF_ERROR(source.GetResource(source_name, &value));
  {
    MutexLock lock(&mu_);
    resources_[new_name] = std::move(value);
  }
#ifdef SPEECH_PHONE_RECOGNIZER
  MutexLock lock(&prefetch_jobs_->mu);
  prefetch_jobs_->changed.SignalAll();
#endif
  return Res();
}

// Appends to *out, this manager's prefetchers first and then each ancestor's.
void ResourceManager::ListPrefetchers(
    std::vector<RegisteredResourcePrefetcher*>* out) const {
  out->insert(out->end(), prefetchers_.begin(), prefetchers_.end());
  if (parent_ != nullptr) parent_->ListPrefetchers(out);
}

// Returns an empty string when neither this manager nor an ancestor recorded a name; StartPrefetch
// then logs a substitute.
std::string ResourceManager::PrefetcherResourceName(
    const RegisteredResourcePrefetcher* prefetcher) const {
  auto it = prefetcher_names_.find(prefetcher);
  if (it != prefetcher_names_.end()) return it->second;
  return parent_ != nullptr ? parent_->PrefetcherResourceName(prefetcher) : std::string();
}

Res ResourceManager::StartPrefetch() {
  std::vector<RegisteredResourcePrefetcher*> list;
  ListPrefetchers(&list);
  MutexLock lock(&pool_mu_);
#ifdef SPEECH_PHONE_RECOGNIZER
  if (prefetch_started_) return Res(INVARIANT_VIOLATED, "Already started fetching.");
  // Set even when the list is empty, so from here on registration and a second start are both
  // refused.
  prefetch_started_ = true;
#endif
  if (list.empty()) return Res();
  if (pool_ == nullptr) {
    // With create_now false, start-up is left to Start(), whose error can be returned to the
    // caller.
    pool_ = std::make_unique<ThreadPool>(1, /*create_now=*/false);
    RETURN_IF_ERROR(pool_->Start());
  }
  for (size_t i = 0; i < list.size(); ++i) {
#ifdef SPEECH_PHONE_RECOGNIZER
    Res status = pool_->Schedule(new TrackedPrefetcher<PrefetchJobs>(list[i], prefetch_jobs_));
#else
    Res status = pool_->Schedule(new PrefetcherWrapper(list[i]));
#endif
    // A failure to schedule is only logged: the remaining prefetchers are still queued and the
    // call reports success.
    if (status.IsError()) {
#ifdef SPEECH_PHONE_RECOGNIZER
      const std::string name = PrefetcherResourceName(list[i]);
      LOG(ERROR) << "Error on scheduling prefetcher for "
                 << (name.empty() ? std::string("Resource name unknown") : name) << ": "
                 << status;
#else
      LOG(ERROR) << "Error on scheduling prefetcher " << i << ": " << status;
#endif
    }
  }
  return Res();
}

// Returns at once when no job is outstanding and otherwise waits without a time limit. A prefetch
// job must not call it, since it would wait for its own deletion.
Res ResourceManager::WaitForPrefetch() {
  const auto start = std::chrono::steady_clock::now();
  {
    // The count is tested again after each wake-up because stores signal the same condition while
    // jobs are still running.
    MutexLock lock(&prefetch_jobs_->mu);
    while (prefetch_jobs_->outstanding > 0) prefetch_jobs_->changed.Wait(&prefetch_jobs_->mu);
  }
  LOG(INFO) << "All prefetch done. Time taken: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start)
                   .count()
            << "ms.";
  return Res();
}

// May be called before any start or more than once; with no pool there is nothing to join.
Res ResourceManager::StopPrefetch() {
  std::unique_ptr<ThreadPool> pool;
  {
    MutexLock lock(&pool_mu_);
    // Marks fetching as started even if it never was, so on phone builds a later StartPrefetch
    // fails instead of creating a new pool.
    prefetch_started_ = true;
    // Moves the pool out so that the join happens without pool_mu_; holding it would block every
    // other user of that mutex until the running prefetcher ended.
    pool = std::move(pool_);
  }
  // Destroying the pool interrupts and joins the running prefetcher and
  // drops the queued ones, so a waiting WaitForPrefetch returns.
  pool.reset();
  return Res();
}

Res ResourceManager::BuildResource(const ResourceDef& def, const Dirs& dirs,
                                   ResourceManager* manager) {
  TraceBuild("Building resource " + def.name());
  // Passes false because the real builder is created right below, which reports an unknown class
  // just as a trial would.
  RETURN_IF_ERROR(CheckResourceDef(def, false));
  std::unique_ptr<ResourceBuilder> builder;
  RETURN_IF_ERROR(CreateResourceBuilder(def, &builder));
#ifdef SPEECH_PHONE_RECOGNIZER
  RETURN_IF_ERROR(CheckConstResource(def, *builder));
#endif
  // The builder is destroyed when this call returns, so nothing that stays in the manager may
  // point into it.
  return builder->Build(def.name(), def.params(), dirs, manager);
}

Res ResourceManager::BuildSessionResource(const ResourceDef& def,
                                          const Params& extra,
                                          ResourceManager* manager) {
  TraceBuild("Building session resource " + def.name());
  RETURN_IF_ERROR(CheckSessionResourceDef(def, false));
  std::unique_ptr<SessionResourceBuilder> builder;
  RETURN_IF_ERROR(CreateSessionResourceBuilder(def, &builder));
  Params params;
  params.MergeFrom(def.params());
  // Merged last, so extra wins for single fields and adds to repeated ones: 1 in the definition
  // and 2 in extra give 2, while lists [1] and [2] give [1, 2]. The definition itself is not
  // changed.
  params.MergeFrom(extra);
  Res status = builder->Build(def.name(), params, manager);
  // Reduces any status that is not an error to a plain success.
  return status.IsError() ? status : Res();
}

Res ResourceManager::CheckResourceDef(const ResourceDef& def, bool instantiate) {
  if (def.name().empty()) {
    return Res(INITIALIZATION_ERROR,
               "Missing name attribute in resource definition:" + DefText(def));
  }
  if (def.classname().empty()) {
    return Res(INITIALIZATION_ERROR,
               "Missing classname attribute in resource definition:" + DefText(def));
  }
  if (instantiate) {
    // Created only to prove that the class name can be instantiated, then discarded; nothing is
    // built.
    std::unique_ptr<ResourceBuilder> trial;
#ifdef SPEECH_PHONE_RECOGNIZER
    RETURN_IF_ERROR(CreateResourceBuilder(def, &trial));
    return CheckConstResource(def, *trial);
#else
    return CreateResourceBuilder(def, &trial);
#endif
  }
  return Res();
}

Res ResourceManager::CheckConstResource(const ResourceDef& def, const ResourceBuilder& builder) {
  if (builder.BuildsConstResource()) return Res();
  return Res(INITIALIZATION_ERROR,
             "Resource is required to be const, but defined as mutable resource: " + DefText(def));
}

Res ResourceManager::CheckSessionResourceDef(const ResourceDef& def,
                                             bool instantiate) {
  // Passes false because true would look for the plain builder class, while session resources use
  // a different suffix.
  RETURN_IF_ERROR(CheckResourceDef(def, false));
  if (instantiate) {
    std::unique_ptr<SessionResourceBuilder> trial;
    return CreateSessionResourceBuilder(def, &trial);
  }
  return Res();
}

// The registry name is the class name plus a suffix, so "Foo" needs a registered
// "FooResourceBuilder". On failure *out keeps its previous value.
Res ResourceManager::CreateResourceBuilder(const ResourceDef& def,
                                           std::unique_ptr<ResourceBuilder>* out) {
  ResourceBuilder* builder = nullptr;
  RETURN_IF_ERROR(InstantiateResourceBuilder(def.classname() + "ResourceBuilder", &builder));
  out->reset(builder);
  return Res();
}

Res ResourceManager::CreateSessionResourceBuilder(
    const ResourceDef& def, std::unique_ptr<SessionResourceBuilder>* out) {
  SessionResourceBuilder* builder = nullptr;
  RETURN_IF_ERROR(InstantiateSessionResourceBuilder(
      def.classname() + "SessionResourceBuilder", &builder));
  out->reset(builder);
  return Res();
}

// The caller receives ownership through a raw pointer, and *out is set only on success.
Res ResourceManager::CreatePrefetcher(const std::string& resource_class,
                                      const void* resource,
                                      RegisteredResourcePrefetcher** out) {
  RegisteredResourcePrefetcher* prefetcher = nullptr;
  RETURN_IF_ERROR(InstantiatePrefetcher(
      resource_class + "RegisteredResourcePrefetcher", &prefetcher));
  prefetcher->set_resource(resource);
  *out = prefetcher;
  return Res();
}

// The Base type to create is deduced from the type of out.
Res ResourceManager::InstantiateResourceBuilder(const std::string& class_name,
                                                ResourceBuilder** out) {
  return InstantiateAs(class_name, out);
}

Res ResourceManager::InstantiateSessionResourceBuilder(
    const std::string& class_name, SessionResourceBuilder** out) {
  return InstantiateAs(class_name, out);
}

Res ResourceManager::InstantiatePrefetcher(const std::string& class_name,
                                           RegisteredResourcePrefetcher** out) {
  return InstantiateAs(class_name, out);
}

// Does nothing and succeeds unless the parameters ask for prefetching.
Res ResourceManager::AddPrefetcherIfRequested(const std::string& resource_class,
                                              const Params& params,
                                              const void* resource,
                                              ResourceManager* manager) {
  if (!params.GetExtension(PrefetchParams::id).prefetch()) return Res();
#ifdef SPEECH_PHONE_RECOGNIZER
  {
    MutexLock lock(&manager->pool_mu_);
    if (manager->prefetch_started_) {
      return Res(INVARIANT_VIOLATED,
                 "Already started fetching. All prefetchers must be added before "
                 "calling StartPrefetch().");
    }
  }
#endif
  RegisteredResourcePrefetcher* prefetcher = nullptr;
  RETURN_IF_ERROR(CreatePrefetcher(resource_class, resource, &prefetcher));
  // The manager owns the prefetcher from here on and deletes it in its destructor.
  manager->prefetchers_.push_back(prefetcher);
#ifdef SPEECH_PHONE_RECOGNIZER
  {
    ReaderMutexLock lock(&manager->mu_);
    // Matches by address, so a name is recorded only if this resource was the last one passed to
    // AddResource. The null test keeps a null resource from matching an admitted value that is
    // itself null.
    if (resource != nullptr && resource == manager->admitted_value_) {
      manager->prefetcher_names_[prefetcher] = manager->admitted_name_;
    }
  }
#endif
  return Res();
}

}  // namespace vesko
