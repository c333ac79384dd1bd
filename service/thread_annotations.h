// Clang's thread-safety analysis (-Wthread-safety) for the service's locks:
// a member marked SONAVEL_GUARDED_BY(mutex_) may be used only while mutex_
// is held, and a function marked SONAVEL_REQUIRES(mutex_) only by a caller
// that holds it; clang checks both at compile time. Other compilers see
// nothing (the macros are empty), and Mutex is then a plain std::mutex.
//
//   mutable Mutex mutex_;
//   pid_t pid_ SONAVEL_GUARDED_BY(mutex_) = -1;
//   void End() SONAVEL_REQUIRES(mutex_);
//   ... { MutexLock lock(mutex_); End(); }
#pragma once

#include <mutex>

#if defined(__clang__)
#define SONAVEL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define SONAVEL_THREAD_ANNOTATION(x)
#endif

#define SONAVEL_CAPABILITY(x) SONAVEL_THREAD_ANNOTATION(capability(x))
#define SONAVEL_SCOPED_CAPABILITY SONAVEL_THREAD_ANNOTATION(scoped_lockable)
#define SONAVEL_GUARDED_BY(x) SONAVEL_THREAD_ANNOTATION(guarded_by(x))
#define SONAVEL_REQUIRES(...) SONAVEL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define SONAVEL_EXCLUDES(...) SONAVEL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define SONAVEL_ACQUIRE(...) SONAVEL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define SONAVEL_RELEASE(...) SONAVEL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))

namespace sonavel::service {

// std::mutex, known to the analysis as a lock.
class SONAVEL_CAPABILITY("mutex") Mutex {
 public:
  void lock() SONAVEL_ACQUIRE() { mutex_.lock(); }
  void unlock() SONAVEL_RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

// Holds a Mutex for its scope.
class SONAVEL_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) SONAVEL_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() SONAVEL_RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

}  // namespace sonavel::service
