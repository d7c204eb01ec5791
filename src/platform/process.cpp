// Which process this is, as far as the library's opens care: a child made by fork() shares its
// parent's open file descriptions, and with them the parent's locks.
#include <pthread.h>

#include <atomic>

#include "platform/platform.h"

namespace vx::platform {
namespace {

std::atomic<uint64_t> gForks{0};

void CountFork() {
  gForks.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

uint64_t ForkGeneration() {
  // Registered before the first stream is opened, which asks for the generation as it is made.
  static const bool watching = pthread_atfork(nullptr, nullptr, CountFork) == 0;
  (void)watching;
  return gForks.load(std::memory_order_relaxed);
}

bool CallInForkedChild(void (*child)()) {
  return pthread_atfork(nullptr, nullptr, child) == 0;
}

}  // namespace vx::platform
