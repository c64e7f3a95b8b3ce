#pragma once
#include <pthread.h>
#include <stdexcept>

namespace Tavolen::Toolbox {

// A POSIX read-write lock: many readers or one writer. Not recursive.
class ReadWriteLock {
public:
    ReadWriteLock() {
        if (pthread_rwlock_init(&lock_, nullptr) != 0) throw std::runtime_error("failed to allocate lock");
    }
    ReadWriteLock(ReadWriteLock const&) = delete;
    ReadWriteLock& operator=(ReadWriteLock const&) = delete;
    virtual ~ReadWriteLock() { pthread_rwlock_destroy(&lock_); }

    pthread_rwlock_t* native() { return &lock_; }

private:
    pthread_rwlock_t lock_;
};

class ReadLock {
public:
    explicit ReadLock(ReadWriteLock& lock) : lock_(lock) {
        if (pthread_rwlock_rdlock(lock_.native()) != 0) throw std::runtime_error("failed to lock");
    }
    ReadLock(ReadLock const&) = delete;
    ReadLock& operator=(ReadLock const&) = delete;
    virtual ~ReadLock() { pthread_rwlock_unlock(lock_.native()); }

private:
    ReadWriteLock& lock_;
};

class WriteLock {
public:
    explicit WriteLock(ReadWriteLock& lock) : lock_(lock) {
        if (pthread_rwlock_wrlock(lock_.native()) != 0) throw std::runtime_error("failed to lock");
    }
    WriteLock(WriteLock const&) = delete;
    WriteLock& operator=(WriteLock const&) = delete;
    virtual ~WriteLock() { pthread_rwlock_unlock(lock_.native()); }

private:
    ReadWriteLock& lock_;
};

} // namespace Tavolen::Toolbox
