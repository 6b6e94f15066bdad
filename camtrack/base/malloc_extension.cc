/*
 * Answers every allocator query as an allocator that tracks nothing would, giving callers a usable
 * object with neutral results. The methods are virtual, so a subclass can override them one by
 * one. One shared object is built through a once-control on the first call of instance(), and no
 * method here keeps state between calls.
 */
#include "camtrack/base/malloc_extension.h"

#include <new>

#include "base/once.h"

namespace camtrack {
namespace {

base::OnceControl g_instance_once{0};
MallocExtension* g_instance = nullptr;

// Nothing in this code deletes the object, so the pointer stays usable while the process shuts
// down.
void CreateInstance() { g_instance = new MallocExtension; }

void WriteNoProfile(const char* name, std::string* writer) {
  // Appends, so text already in the string is kept.
  writer->append(name);
  writer->append(": this allocator keeps no profiles\n");
}

}  // namespace

MallocExtension::~MallocExtension() = default;

MallocExtension* MallocExtension::instance() {
  // Threads that race on the first call all wait for the one creation, so the pointer is set
  // before anyone reads it.
  base::CallOnce(&g_instance_once, &CreateInstance);
  return g_instance;
}

bool MallocExtension::VerifyAllMemory() { return true; }
bool MallocExtension::VerifyNewMemory(const void*) { return true; }
bool MallocExtension::VerifyArrayNewMemory(const void*) { return true; }
bool MallocExtension::VerifyMallocMemory(const void*) { return true; }

bool MallocExtension::MallocMemoryStats(int* blocks, size_t* total,
                                        int histogram[kMallocHistogramSize]) {
  *blocks = 0;
  *total = 0;
  // The outputs are cleared even though the answer is false, unlike GetNumericProperty, which
  // leaves its output untouched.
  for (int i = 0; i < kMallocHistogramSize; ++i) histogram[i] = 0;
  return false;
}

void MallocExtension::GetStats(char* buffer, int buffer_length) {
  // A length of 0 or less leaves no room for the terminator, so nothing is written.
  if (buffer_length > 0) buffer[0] = '\0';
}

void MallocExtension::GetHeapSample(std::string* writer) {
  WriteNoProfile("heapz", writer);
}
void MallocExtension::GetHeapGrowthStacks(std::string* writer) {
  WriteNoProfile("growthz", writer);
}
void MallocExtension::GetFragmentationProfile(std::string* writer) {
  WriteNoProfile("fragmentationz", writer);
}

bool MallocExtension::GetNumericProperty(const char*, size_t*) { return false; }
bool MallocExtension::SetNumericProperty(const char*, size_t) { return false; }
void MallocExtension::MarkThreadIdle() {}
void MallocExtension::MarkThreadBusy() {}
void MallocExtension::ReleaseFreeMemory() {}
size_t MallocExtension::GetEstimatedAllocatedSize(size_t) { return 0; }
size_t MallocExtension::GetAllocatedSize(const void*) { return 0; }

}  // namespace camtrack
