// Vector: the library's growable array of plain values (records or pointers, never owned).
// Capacities double from 1; at() clamps an index that is out of range to element 0.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

template <typename T>
class Vector {
    static_assert(std::is_trivially_copyable<T>::value, "Vector holds plain values copied bytewise");

public:
    Vector() = default;

    explicit Vector(uint32_t n) {
        if (n != 0) {
            items_ = allocate(n);
            capacity_ = n;
        }
    }

    Vector(const Vector& other) { copyFrom(other); }

    Vector& operator=(const Vector& other) {
        if (this != &other) {
            full_clear();
            copyFrom(other);
        }
        return *this;
    }

    ~Vector() { std::free(items_); }

    uint32_t size() const { return size_; }
    uint32_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }

    bool push_back(const T& value) {
        if (size_ == capacity_) {
            relocate(capacity_ == 0 ? 1 : size_ * 2);
        }
        std::memcpy(static_cast<void*>(&items_[size_]), &value, sizeof(T));
        ++size_;
        return true;
    }

    bool pop_back() {
        if (size_ == 0) {
            return false;
        }
        --size_;
        return true;
    }

    bool reserve(uint32_t n) {
        if (capacity_ < n) {
            relocate(n);
        }
        return true;
    }

    // Element i, or element 0 when i is not below the size. A vector without storage gets a
    // zero-filled slot of its own first, so the reference is always to real memory.
    T& at(uint32_t i) {
        if (items_ == nullptr) {
            relocate(1);
            std::memset(static_cast<void*>(items_), 0, sizeof(T));
        }
        return items_[i < size_ ? i : 0];
    }

    T& operator[](uint32_t i) { return items_[i]; }
    const T& operator[](uint32_t i) const { return items_[i]; }

    T* begin() { return items_; }
    T* end() { return items_ + size_; }
    const T* begin() const { return items_; }
    const T* end() const { return items_ + size_; }

    void clear() { size_ = 0; }

    void full_clear() {
        std::free(items_);
        items_ = nullptr;
        size_ = 0;
        capacity_ = 0;
    }

private:
    static T* allocate(uint32_t n) {
        void* p = std::malloc(static_cast<size_t>(n) * sizeof(T));
        if (p == nullptr) {
            throw std::bad_alloc();
        }
        return static_cast<T*>(p);
    }

    void relocate(uint32_t newCapacity) {
        T* fresh = allocate(newCapacity);
        if (size_ != 0) {
            std::memcpy(static_cast<void*>(fresh), items_, static_cast<size_t>(size_) * sizeof(T));
        }
        std::free(items_);
        items_ = fresh;
        capacity_ = newCapacity;
    }

    void copyFrom(const Vector& other) {
        if (other.size_ != 0) {
            items_ = allocate(other.size_);
            std::memcpy(static_cast<void*>(items_), other.items_, static_cast<size_t>(other.size_) * sizeof(T));
        }
        size_ = other.size_;
        capacity_ = other.size_;
    }

    T* items_ = nullptr;
    uint32_t size_ = 0;
    uint32_t capacity_ = 0;
};
