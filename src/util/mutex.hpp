// A mutex and its lock with Clang's thread-safety annotations, so that `make lint` (clang-tidy
// with -Wthread-safety) proves that state marked TM_GUARDED_BY is only touched under its lock.
// Other compilers see plain std::mutex wrappers.
#pragma once

#include <mutex>

#if defined(__clang__)
#define TM_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TM_THREAD_ANNOTATION(x)
#endif

#define TM_CAPABILITY(x) TM_THREAD_ANNOTATION(capability(x))
#define TM_SCOPED_CAPABILITY TM_THREAD_ANNOTATION(scoped_lockable)
#define TM_GUARDED_BY(x) TM_THREAD_ANNOTATION(guarded_by(x))
#define TM_PT_GUARDED_BY(x) TM_THREAD_ANNOTATION(pt_guarded_by(x))
#define TM_REQUIRES(...) TM_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define TM_EXCLUDES(...) TM_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define TM_ACQUIRE(...) TM_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TM_RELEASE(...) TM_THREAD_ANNOTATION(release_capability(__VA_ARGS__))

namespace tollmark {

class TM_CAPABILITY("mutex") Mutex {
public:
    void lock() TM_ACQUIRE() { m_.lock(); }
    void unlock() TM_RELEASE() { m_.unlock(); }

private:
    std::mutex m_;
};

// Holds a Mutex for its scope.
class TM_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& m) TM_ACQUIRE(m) : m_(m) { m_.lock(); }
    ~MutexLock() TM_RELEASE() { m_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& m_;
};

// Holds a Mutex for its scope, and can let go of it and take it again meanwhile: the lock a
// std::condition_variable_any waits with, or a scope that does slow work without the Mutex.
class TM_SCOPED_CAPABILITY MutexUniqueLock {
public:
    explicit MutexUniqueLock(Mutex& m) TM_ACQUIRE(m) : m_(m) { m_.lock(); }
    ~MutexUniqueLock() TM_RELEASE() {
        if (held_) m_.unlock();
    }
    MutexUniqueLock(const MutexUniqueLock&) = delete;
    MutexUniqueLock& operator=(const MutexUniqueLock&) = delete;

    void lock() TM_ACQUIRE() {
        m_.lock();
        held_ = true;
    }
    void unlock() TM_RELEASE() {
        held_ = false;
        m_.unlock();
    }

private:
    Mutex& m_;
    bool held_ = true;
};

}  // namespace tollmark
