#pragma once

#include <memory>
#include <optional>
#include <utility>

namespace libkavro {

// An optional value kept on the heap: a record that holds a large part only now and then (a file's Exif summary)
// costs a pointer where the part is absent, not the part's full size.
//
// Behaves as std::optional<T> as far as records use it: empty by default, copies deeply, compares by value (empty
// equals empty and std::nullopt, never a value), and is read through `*`, `->` and `has_value`. Reading an empty one
// through `*` or `->` is undefined, as for std::optional; `value()` throws std::bad_optional_access.
template <typename T>
class OutOfLine {
public:
    OutOfLine() = default;
    OutOfLine(std::nullopt_t) {}
    OutOfLine(T value) : _value(std::make_unique<T>(std::move(value))) {}
    OutOfLine(std::optional<T> value) {
        if (value) _value = std::make_unique<T>(std::move(*value));
    }
    OutOfLine(const OutOfLine& other) : _value(other._value ? std::make_unique<T>(*other._value) : nullptr) {}
    OutOfLine(OutOfLine&&) noexcept = default;
    OutOfLine& operator=(const OutOfLine& other) {
        if (this != &other) _value = other._value ? std::make_unique<T>(*other._value) : nullptr;
        return *this;
    }
    OutOfLine& operator=(OutOfLine&&) noexcept = default;
    OutOfLine& operator=(std::nullopt_t) {
        _value.reset();
        return *this;
    }
    OutOfLine& operator=(T value) {
        emplace(std::move(value));
        return *this;
    }

    template <typename... Arguments>
    T& emplace(Arguments&&... arguments) {
        _value = std::make_unique<T>(std::forward<Arguments>(arguments)...);
        return *_value;
    }
    void reset() { _value.reset(); }

    bool has_value() const { return _value != nullptr; }
    explicit operator bool() const { return has_value(); }
    T& operator*() { return *_value; }
    const T& operator*() const { return *_value; }
    T* operator->() { return _value.get(); }
    const T* operator->() const { return _value.get(); }
    T& value() {
        if (!_value) throw std::bad_optional_access();
        return *_value;
    }
    const T& value() const {
        if (!_value) throw std::bad_optional_access();
        return *_value;
    }
    // A copy as a std::optional, for code that keeps one.
    std::optional<T> asOptional() const { return _value ? std::optional<T>(*_value) : std::nullopt; }

    friend bool operator==(const OutOfLine& a, const OutOfLine& b) {
        if (!a._value || !b._value) return !a._value && !b._value;
        return *a._value == *b._value;
    }
    friend bool operator==(const OutOfLine& a, std::nullopt_t) { return !a._value; }
    friend bool operator==(const OutOfLine& a, const T& b) { return a._value && *a._value == b; }

private:
    std::unique_ptr<T> _value;
};

} // namespace libkavro
