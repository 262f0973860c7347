#include "platform/resource.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace mirelock::platform {
namespace {

#if defined(__GLIBC__)
// The allocator's heaps, as its own report counts them.
int heapCount() {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  if (out == nullptr) return -1;
  malloc_info(0, out);
  std::fclose(out);
  const std::string report(text, size);
  std::free(text);
  int n = 0;
  for (auto at = report.find("<heap nr="); at != std::string::npos;
       at = report.find("<heap nr=", at + 1)) {
    ++n;
  }
  return n;
}

// Threads that each allocate while all of them are alive: without a cap every one of them
// gets a heap of its own.
void allocateOnThreads(int threads) {
  std::barrier sync(threads);
  std::vector<std::jthread> pool;
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([&] {
      // volatile: a malloc whose block is never used may be dropped by the compiler.
      void* volatile p = std::malloc(4096);
      sync.arrive_and_wait();
      std::free(p);
    });
  }
}

TEST(ResourceTest, CappedArenasAreNotMultipliedByThreads) {
  LimitAllocatorArenas(2);
  const int before = heapCount();
  ASSERT_GT(before, 0);
  allocateOnThreads(8);
  EXPECT_LE(heapCount(), std::max(before, 2));
}
#endif

}  // namespace
}  // namespace mirelock::platform
