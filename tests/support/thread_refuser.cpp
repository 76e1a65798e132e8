// Preloaded into a program a test runs (LD_PRELOAD): pthread_create starts
// the first TAPETONE_THREADS_ALLOWED threads (none where it is unset) and
// refuses the rest with EAGAIN, as a limit on processes does.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace {

std::atomic<int> started{0};

using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) {
  const char* allowed = std::getenv("TAPETONE_THREADS_ALLOWED");
  if (started.fetch_add(1) >= (allowed != nullptr ? std::atoi(allowed) : 0)) return EAGAIN;
  static const auto kReal = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  return kReal(thread, attr, start, arg);
}
