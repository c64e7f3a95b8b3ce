#pragma once
// A shared pointer whose load and store are atomic: the way one thread publishes an
// immutable object to others. A load raises the reference count before the holder
// can change; a store swaps the pointer and releases the previous object afterwards,
// on the storing thread but outside any lock, so no destructor runs under it.
#include <atomic>
#include <memory>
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
    std::shared_ptr<T> load() const { return pointer_.load(std::memory_order_acquire); }
    operator std::shared_ptr<T>() const { return load(); }

    // replaces the held pointer; the previous object is released after the exchange
    void store(std::shared_ptr<T> value) {
        std::shared_ptr<T> previous = pointer_.exchange(std::move(value), std::memory_order_acq_rel);
        previous.reset();
    }
    AtomicSharedPointer& operator=(std::shared_ptr<T> value) {
        store(std::move(value));
        return *this;
    }

    // takes ownership of a raw object; when the control block cannot be made the
    // object is deleted and the failure propagates
    void reset(T* object) { store(std::shared_ptr<T>(object)); }

private:
    std::atomic<std::shared_ptr<T>> pointer_;
};
