// vesko::ResourceManager: the named store of built, shared, immutable
// resources.
//
// A shared manager is built once from the resource list of a pipeline
// definition; each pipeline has a session manager whose parent is the shared
// one. Lookups that miss continue in the parent. The manager creates the
// builders by class name, keeps the prefetchers resources ask for, and runs
// them on a private one-thread pool when a pipeline starts.
#ifndef SPEECH_VESKO3_API_RESOURCE_MANAGER_H_
#define SPEECH_VESKO3_API_RESOURCE_MANAGER_H_

#include <any>
#include <chrono>
#include <list>
#include <memory>
#include <string>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "speech/common/error_codes.h"
#include "speech/common/status.h"

namespace vesko {

class ContextAwareModel;
class Params;
class ResourceDef;
class ResourceBuilder;
class SessionResourceBuilder;
class RegisteredResourcePrefetcher;
class ThreadPool;

class ResourceManager {
 public:
  ResourceManager();
  // Stops and joins the prefetch pool, deletes this manager's prefetchers,
  // then releases every resource (objects still held elsewhere live on).
  virtual ~ResourceManager();
  ResourceManager(const ResourceManager&) = delete;
  ResourceManager& operator=(const ResourceManager&) = delete;

  // The stored holder of a name, from this manager or its ancestors. In the
  // phone recognizer a name not stored yet is waited for while prefetch jobs
  // scheduled by this manager's StartPrefetch are queued or running (they
  // may store resources), up to lookup_wait(); with no such job it fails at
  // once.
  Res GetResource(const std::string& name, std::any* out) const;

  // Typed lookup; the pointer stays valid while the holding manager lives.
  template <typename T>
  Res GetResource(const std::string& name, const T** out) const {
    std::any holder;
    Res status = GetResource(name, &holder);
    if (status.IsError()) return status;
    status = CheckResourceType(holder, name, typeid(std::shared_ptr<const T>));
    if (status.IsError()) return status;
    *out = std::any_cast<const std::shared_ptr<const T>&>(holder).get();
    return Res();
  }

  // True when name is defined here or, recursively, in a parent; each
  // manager is asked under its own reader lock.
  bool HasResource(const std::string& name) const;

  // The context-aware model stored as "context_model". On failure returns
  // the lookup's status and leaves *model null.
  Res GetContextModel(const ContextAwareModel** model) const;

  // The admission test before storing: a value and a new, non-empty name.
  Res AddResource(const std::string& name, const void* value) const;
  Res CheckNewName(const std::string& name) const;
  // Inserts under the writer lock, replacing any value of that name.
  void StoreResource(const std::string& name, std::any value);
  // Makes new_name here denote the object that source_name denotes in source
  // (with its parent fallback), so that both names share one object: checks
  // new_name with CheckNewName, then looks source_name up; an error of either
  // step is returned and nothing is stored. This is the manager's alias
  // operation.
  Res CopyResource(const ResourceManager& source, const std::string& source_name,
                   const std::string& new_name);

  // This manager's prefetchers, then its ancestors'.
  virtual void ListPrefetchers(std::vector<RegisteredResourcePrefetcher*>* out) const;
  // Schedules every listed prefetcher on the one-worker pool (created and
  // started on first need). In the phone recognizer it runs once: a second
  // call is INVARIANT_VIOLATED "Already started fetching.".
  Res StartPrefetch();
  // Used by the phone recognizer's pipelines: waits until every prefetcher
  // scheduled by StartPrefetch has run or was dropped, and stops the
  // prefetching (the running prefetcher is interrupted, queued ones dropped,
  // and no more start).
  Res WaitForPrefetch();
  Res StopPrefetch();

  void set_parent(ResourceManager* parent) { parent_ = parent; }
  ResourceManager* parent() const { return parent_; }

  // The longest a lookup waits for a name not stored yet (phone recognizer
  // only); set before lookups start.
  static constexpr std::chrono::milliseconds kDefaultLookupWait{1000};
  void set_lookup_wait(std::chrono::milliseconds wait) { lookup_wait_ = wait; }
  std::chrono::milliseconds lookup_wait() const { return lookup_wait_; }

  // The name of the resource a prefetcher of this manager or an ancestor was
  // added for by AddPrefetcherIfRequested right after the resource's
  // admission; empty when unknown (phone recognizer only).
  std::string PrefetcherResourceName(const RegisteredResourcePrefetcher* prefetcher) const;

  // --- Class-level operations -------------------------------------------

  static Res CheckResourceType(const std::any& value, const std::string& name,
                               const std::type_info& requested);
  static Res BuildResource(const ResourceDef& def,
                           const std::list<std::string>& dirs,
                           ResourceManager* manager);
  static Res BuildSessionResource(const ResourceDef& def, const Params& extra,
                                  ResourceManager* manager);
  static Res CheckResourceDef(const ResourceDef& def, bool instantiate);
  static Res CheckSessionResourceDef(const ResourceDef& def, bool instantiate);
  static Res CreateResourceBuilder(const ResourceDef& def,
                                   std::unique_ptr<ResourceBuilder>* out);
  static Res CreateSessionResourceBuilder(
      const ResourceDef& def, std::unique_ptr<SessionResourceBuilder>* out);
  static Res CreatePrefetcher(const std::string& resource_class,
                              const void* resource,
                              RegisteredResourcePrefetcher** out);
  static Res InstantiateResourceBuilder(const std::string& class_name,
                                        ResourceBuilder** out);
  static Res InstantiateSessionResourceBuilder(const std::string& class_name,
                                               SessionResourceBuilder** out);
  static Res InstantiatePrefetcher(const std::string& class_name,
                                   RegisteredResourcePrefetcher** out);
  // Adds a prefetcher for resource when params ask for prefetching.
  static Res AddPrefetcherIfRequested(const std::string& resource_class,
                                      const Params& params, const void* resource,
                                      ResourceManager* manager);

 private:
  // The lookup without waiting: this manager's map, then the ancestors'.
  Res FindResource(const std::string& name, std::any* out) const;
  // The phone recognizer's wait for a name that FindResource missed.
  Res WaitForResource(const std::string& name, std::any* out) const;
  // Refuses a shared resource whose builder stores it as mutable.
  static Res CheckConstResource(const ResourceDef& def, const ResourceBuilder& builder);

  std::unordered_map<std::string, std::any> resources_;
  mutable Mutex mu_;  // guards resources_ and the last admission below
  // The name and value of the last successful AddResource: a prefetcher
  // added next for that value is named after it.
  mutable std::string admitted_name_;
  mutable const void* admitted_value_ = nullptr;
  ResourceManager* parent_ = nullptr;
  std::unique_ptr<ThreadPool> pool_;
  Mutex pool_mu_;  // guards pool_ and scheduling on it
  std::vector<RegisteredResourcePrefetcher*> prefetchers_;
  // The resource name of each prefetcher whose resource was the last one
  // admitted when it was added.
  std::unordered_map<const RegisteredResourcePrefetcher*, std::string> prefetcher_names_;
  // Prefetch jobs scheduled and not yet finished or dropped. changed is
  // signalled when a job ends and, in the phone recognizer, when a resource
  // is stored, for WaitForPrefetch and for lookups waiting for a name.
  struct PrefetchJobs {
    Mutex mu;
    CondVar changed;
    int outstanding = 0;
  };
  std::shared_ptr<PrefetchJobs> prefetch_jobs_ = std::make_shared<PrefetchJobs>();
  bool prefetch_started_ = false;  // guarded by pool_mu_
  std::chrono::milliseconds lookup_wait_ = kDefaultLookupWait;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_API_RESOURCE_MANAGER_H_
