// A forward iterator over an abstract container: the position is a backend
// object behind a virtual interface, cloned when the iterator is copied.
#pragma once

#include <cstddef>
#include <iterator>
#include <memory>

namespace ks::legacy::utils {

// The polymorphic position behind an iterator of an abstract container.
template <typename Value, typename Reference>
class iterator_backend_t {
public:
    virtual ~iterator_backend_t() = default;
    virtual void increment() = 0;
    virtual bool equal(const iterator_backend_t& other) const = 0;
    virtual Value dereference() const = 0;
    virtual std::unique_ptr<iterator_backend_t> clone() const = 0;
};

// A forward iterator owning one backend; dereferencing yields a new value.
template <typename Value, typename Reference = Value>
class polymorphic_iterator_t {
public:
    using backend_t = iterator_backend_t<Value, Reference>;
    using value_type = Value;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::input_iterator_tag;

    explicit polymorphic_iterator_t(std::unique_ptr<backend_t> backend) : backend_(std::move(backend)) {}
    polymorphic_iterator_t(const polymorphic_iterator_t& other) : backend_(other.backend_->clone()) {}
    polymorphic_iterator_t& operator=(const polymorphic_iterator_t& other)
    {
        backend_ = other.backend_->clone();
        return *this;
    }
    Value operator*() const { return backend_->dereference(); }
    polymorphic_iterator_t& operator++()
    {
        backend_->increment();
        return *this;
    }
    bool operator==(const polymorphic_iterator_t& other) const { return backend_->equal(*other.backend_); }
    bool operator!=(const polymorphic_iterator_t& other) const { return !(*this == other); }

private:
    std::unique_ptr<backend_t> backend_;
};

}  // namespace ks::legacy::utils
