#pragma once
// A shared pointer whose load and store are atomic: the way one thread publishes an
// immutable object to others. A load raises the reference count before the holder
// can change; a store swaps the pointer and releases the previous object afterwards,
// on the storing thread but outside any lock, so no destructor runs under it.
//
// Each holder has a mutex of its own that guards nothing but the pointer copy: with
// many readers on one holder this measured faster than std::atomic<std::shared_ptr>
// (whose lock wakes waiters on every release) and than a spin lock.
#include <memory>
#include <mutex>
#include <utility>

template <typename T>
class AtomicSharedPointer {
public:
    AtomicSharedPointer() = default;
    explicit AtomicSharedPointer(std::shared_ptr<T> value) : pointer_(std::move(value)) {}
    AtomicSharedPointer(AtomicSharedPointer const&) = delete;
    AtomicSharedPointer& operator=(AtomicSharedPointer const&) = delete;
    virtual ~AtomicSharedPointer() = default;

    // a counted copy of the held pointer
    std::shared_ptr<T> load() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return pointer_;
    }
    operator std::shared_ptr<T>() const { return load(); }

    // replaces the held pointer; the previous object is released after the exchange
    void store(std::shared_ptr<T> value) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pointer_.swap(value);
        }
        // the previous object, released without the lock
        value.reset();
    }
    AtomicSharedPointer& operator=(std::shared_ptr<T> value) {
        store(std::move(value));
        return *this;
    }

    // takes ownership of a raw object; when the control block cannot be made the
    // object is deleted and the failure propagates
    void reset(T* object) { store(std::shared_ptr<T>(object)); }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<T> pointer_;
};
