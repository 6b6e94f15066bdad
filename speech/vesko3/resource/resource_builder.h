// The builder side of resources: a resource of class C is built by the class
// registered as C + "ResourceBuilder" (shared) or C + "SessionResourceBuilder"
// (per session), and prefetched by C + "RegisteredResourcePrefetcher".
//
// A builder is created by name, builds one resource with Build, and is
// deleted. ResourceBuilderBase holds exactly one of three factories:
// independent (needs nothing but params and dirs), dependent (needs the
// manager) or preload (does its own work first and asks for the manager when
// it needs it). Anything that needs the manager waits for the builder's
// serial phase; Build enters it first, so that path never blocks.
#ifndef SPEECH_VESKO3_RESOURCE_RESOURCE_BUILDER_H_
#define SPEECH_VESKO3_RESOURCE_RESOURCE_BUILDER_H_

#include <functional>
#include <list>
#include <memory>
#include <string>
#include <type_traits>

#include "base/logging.h"
#include "base/mutex.h"
#include "speech/common/error_codes.h"
#include "speech/common/status.h"
#include "speech/portable/core/interrupted_callback.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/core/object.h"
#include "speech/vesko3/core/params.pb.h"

namespace vesko {

using Dirs = std::list<std::string>;
using ManagerCallback = std::function<const ResourceManager*()>;

template <typename T>
using IndependentFactory =
    std::function<Res(const Params& params, const Dirs& dirs, T** out)>;
template <typename T>
using DependentFactory = std::function<Res(
    const Params& params, const Dirs& dirs, const ResourceManager& manager, T** out)>;
template <typename T>
using PreloadFactory = std::function<Res(const Params& params, const Dirs& dirs,
                                         const ManagerCallback& get_manager, T** out)>;
template <typename T>
using SessionFactory =
    std::function<Res(const Params& params, const ResourceManager& manager, T** out)>;

// True when FILE_NOT_FOUND is to be taken as "resource absent" for params.
bool SkipFileNotFound(const Params& params);
// Debug traces of the build steps (off unless verbose logging is raised).
void TraceBuild(const std::string& text);

class ResourceBuilder : public Object {
 public:
  ResourceBuilder() = default;
  ~ResourceBuilder() override = default;

  // Builds the resource named name and stores it in manager.
  virtual Res Build(const std::string& name, const Params& params,
                    const Dirs& dirs, ResourceManager* manager) = 0;
  // Default: WaitForSerialPhase, then Build.
  virtual Res BuildWithPreload(const std::string& name, const Params& params,
                               const Dirs& dirs, ResourceManager* manager);

  // Whether users look the built resource up as const. The phone
  // recognizer's manager refuses a shared resource that is not: every
  // session reads shared resources at once, without locks.
  virtual bool BuildsConstResource() const { return true; }

  // Sets the serial-phase flag once and wakes every waiter.
  void EnterSerialPhase();
  void WaitForSerialPhase();

 private:
  Mutex mu_;
  CondVar serial_cv_;
  bool serial_phase_ = false;
};

// Moves *value into manager under name, held as std::shared_ptr<I>. On error
// *value is untouched (the caller still owns it).
template <typename T, typename I>
Res AddResourceToManager(const std::string& name, std::unique_ptr<T>* value,
                         ResourceManager* manager) {
  Res status = manager->AddResource(name, value->get());
  if (status.IsError()) return status;
  std::shared_ptr<I> shared(value->release());
  manager->StoreResource(name, std::any(shared));
  return Res();
}

template <typename T, typename I>
class ResourceBuilderBase : public ResourceBuilder {
 public:
  ResourceBuilderBase(std::string resource_class, IndependentFactory<T> factory)
      : resource_class_(std::move(resource_class)),
        independent_(std::move(factory)) {}
  ResourceBuilderBase(std::string resource_class, DependentFactory<T> factory)
      : resource_class_(std::move(resource_class)),
        dependent_(std::move(factory)) {}
  ResourceBuilderBase(std::string resource_class, PreloadFactory<T> factory)
      : resource_class_(std::move(resource_class)),
        preload_(std::move(factory)) {}

  Res Build(const std::string& name, const Params& params, const Dirs& dirs,
            ResourceManager* manager) override {
    EnterSerialPhase();
    return BuildWithPreload(name, params, dirs, manager);
  }

  Res BuildWithPreload(const std::string& name, const Params& params,
                       const Dirs& dirs, ResourceManager* manager) override {
    Res status;
    T* raw = nullptr;
    if (independent_) {
      TraceBuild("Building independent resource " + name + ".");
      status = independent_(params, dirs, &raw);
    } else if (dependent_) {
      TraceBuild("Waiting for serial phase for dependent resource " + name + ".");
      WaitForSerialPhase();
      TraceBuild("Building dependent resource " + name + ".");
      status = dependent_(params, dirs, *manager, &raw);
    } else if (preload_) {
      TraceBuild("Building preload resource " + name + ".");
      Mutex announce_mu;
      bool announced = false;
      ManagerCallback get_manager = [&]() -> const ResourceManager* {
        {
          MutexLock lock(&announce_mu);
          if (!announced) {
            announced = true;
            TraceBuild("Waiting for preload serial phase for resource " + name + ".");
          }
        }
        WaitForSerialPhase();
        return manager;
      };
      status = preload_(params, dirs, get_manager, &raw);
    } else {
      LOG(FATAL) << "Improper ResourceBuilderBase construction - need a valid "
                 << "factory function.";
    }
    std::unique_ptr<T> product(raw);
    if (status.code() == speech::FILE_NOT_FOUND && SkipFileNotFound(params)) {
      return Res();
    }
    if (status.IsError()) return status;
    WaitForSerialPhase();
    return Store(name, params, &product, manager);
  }

  bool BuildsConstResource() const override { return std::is_const<I>::value; }

  const std::string& resource_class() const { return resource_class_; }

 protected:
  // Builders with no factory of their own (a programming error: fatal on
  // Build).
  explicit ResourceBuilderBase(std::string resource_class)
      : resource_class_(std::move(resource_class)) {}

  virtual Res Store(const std::string& name, const Params& params,
                    std::unique_ptr<T>* product, ResourceManager* manager) {
    const T* raw = product->get();
    Res status = AddResourceToManager<T, I>(name, product, manager);
    if (status.IsError()) return status;
    return ResourceManager::AddPrefetcherIfRequested(resource_class_, params,
                                                     raw, manager);
  }

 private:
  std::string resource_class_;
  IndependentFactory<T> independent_;
  DependentFactory<T> dependent_;
  PreloadFactory<T> preload_;
};

class SessionResourceBuilder : public Object {
 public:
  virtual Res Build(const std::string& name, const Params& params,
                    ResourceManager* manager) = 0;
};

// Session resources never get a prefetcher and never wait.
template <typename T, typename I>
class SessionResourceBuilderBase : public SessionResourceBuilder {
 public:
  SessionResourceBuilderBase(std::string resource_class, SessionFactory<T> factory)
      : resource_class_(std::move(resource_class)), factory_(std::move(factory)) {}

  Res Build(const std::string& name, const Params& params,
            ResourceManager* manager) override {
    T* raw = nullptr;
    Res status = CreateResource(params, *manager, &raw);
    std::unique_ptr<T> product(raw);
    if (status.IsError()) return status;
    return Store(name, params, &product, manager);
  }

 protected:
  virtual Res CreateResource(const Params& params, const ResourceManager& manager,
                             T** out) {
    return factory_(params, manager, out);
  }
  virtual Res Store(const std::string& name, const Params& params,
                    std::unique_ptr<T>* product, ResourceManager* manager) {
    return AddResourceToManager<T, I>(name, product, manager);
  }

 private:
  std::string resource_class_;
  SessionFactory<T> factory_;
};

// The product of a session build that stores up to three resources, each
// under a name of its own: three owned pointers (any may be null) and their
// names. Destroying it deletes whatever it still owns.
template <typename A, typename B, typename C>
struct CompositeResource {
  std::unique_ptr<A> first;
  std::unique_ptr<B> second;
  std::unique_ptr<C> third;
  std::string first_name;
  std::string second_name;
  std::string third_name;
};

// The build callback of a composite: (resource name, params, manager, the
// composite to fill).
template <typename T>
using CompositeSessionFactory = std::function<Res(
    const std::string& name, const Params& params, const ResourceManager& manager,
    T* out)>;

// The composite form: Build runs the callback with an empty composite, then
// stores each part it holds, in order, under its own name as a shared pointer
// to the part's type. The first storing error is returned at once; parts
// stored before it stay stored.
template <typename A, typename B, typename C>
class SessionResourceBuilderBase<CompositeResource<A, B, C>,
                                 CompositeResource<A, B, C>>
    : public SessionResourceBuilder {
 public:
  using Composite = CompositeResource<A, B, C>;

  SessionResourceBuilderBase(std::string resource_class,
                             CompositeSessionFactory<Composite> factory)
      : resource_class_(std::move(resource_class)), factory_(std::move(factory)) {}

  Res Build(const std::string& name, const Params& params,
            ResourceManager* manager) override {
    Composite composite;
    RETURN_IF_ERROR(factory_(name, params, *manager, &composite));
    return Store(&composite, manager);
  }

 protected:
  virtual Res Store(Composite* composite, ResourceManager* manager) {
    if (composite->first) {
      RETURN_IF_ERROR((AddResourceToManager<A, A>(composite->first_name,
                                                  &composite->first, manager)));
    }
    if (composite->second) {
      RETURN_IF_ERROR((AddResourceToManager<B, B>(composite->second_name,
                                                  &composite->second, manager)));
    }
    if (composite->third) {
      RETURN_IF_ERROR((AddResourceToManager<C, C>(composite->third_name,
                                                  &composite->third, manager)));
    }
    return Res();
  }

 private:
  std::string resource_class_;
  CompositeSessionFactory<Composite> factory_;
};

class ResourcePrefetcher : public Object {
 public:
  // Runs to completion or until callback reports an interruption.
  virtual void Prefetch(const speech::InterruptedCallback* callback) = 0;
};

// A prefetcher of one built resource, set by the manager after creation.
class RegisteredResourcePrefetcher : public ResourcePrefetcher {
 public:
  void set_resource(const void* resource) { resource_ = resource; }
  template <typename T>
  const T* resource() const {
    return static_cast<const T*>(resource_);
  }

 private:
  const void* resource_ = nullptr;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_RESOURCE_RESOURCE_BUILDER_H_
