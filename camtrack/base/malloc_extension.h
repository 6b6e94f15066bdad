// The interface to statistics of the memory allocator. The process-wide
// default object, created on first use, knows no statistics: its
// verification queries answer true, its statistics and property queries
// false, 0 or nothing, and its profile dumps say that no profile exists.
#ifndef CAMTRACK_BASE_MALLOC_EXTENSION_H_
#define CAMTRACK_BASE_MALLOC_EXTENSION_H_

#include <cstddef>
#include <string>

namespace camtrack {

class MallocExtension {
 public:
  virtual ~MallocExtension();

  // The process-wide object.
  static MallocExtension* instance();

  virtual bool VerifyAllMemory();
  virtual bool VerifyNewMemory(const void* p);
  virtual bool VerifyArrayNewMemory(const void* p);
  virtual bool VerifyMallocMemory(const void* p);

  // Block count and total size of allocated memory, with a histogram of
  // kMallocHistogramSize buckets.
  static constexpr int kMallocHistogramSize = 64;
  virtual bool MallocMemoryStats(int* blocks, size_t* total,
                                 int histogram[kMallocHistogramSize]);
  // A text of statistics into buffer (empty here).
  virtual void GetStats(char* buffer, int buffer_length);

  // Profiles "heapz", "growthz" and "fragmentationz".
  virtual void GetHeapSample(std::string* writer);
  virtual void GetHeapGrowthStacks(std::string* writer);
  virtual void GetFragmentationProfile(std::string* writer);

  virtual bool GetNumericProperty(const char* property, size_t* value);
  virtual bool SetNumericProperty(const char* property, size_t value);

  // The thread will not allocate for a while / again allocates.
  virtual void MarkThreadIdle();
  virtual void MarkThreadBusy();
  virtual void ReleaseFreeMemory();
  virtual size_t GetEstimatedAllocatedSize(size_t size);
  virtual size_t GetAllocatedSize(const void* p);
};

}  // namespace camtrack

#endif  // CAMTRACK_BASE_MALLOC_EXTENSION_H_
