#pragma once
#include <new>
#include <utility>

namespace AMQP {

// Holds at most one object of type T inside its owner, without a heap allocation
// for the object itself; construct replaces the object that is held.
template <typename T>
class stack_ptr {
public:
    stack_ptr() = default;
    stack_ptr(stack_ptr const&) = delete;
    stack_ptr& operator=(stack_ptr const&) = delete;
    ~stack_ptr() { reset(); }

    template <typename... Arguments>
    T& construct(Arguments&&... arguments) {
        reset();
        T* object = new (storage_) T(std::forward<Arguments>(arguments)...);
        initialized_ = true;
        return *object;
    }

    void reset() {
        if (!initialized_) return;
        initialized_ = false;
        get()->~T();
    }

    explicit operator bool() const { return initialized_; }
    T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }
    T const* get() const { return std::launder(reinterpret_cast<T const*>(storage_)); }
    T& operator*() { return *get(); }
    T const& operator*() const { return *get(); }
    T* operator->() { return get(); }
    T const* operator->() const { return get(); }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
    bool initialized_ = false;
};

} // namespace AMQP
