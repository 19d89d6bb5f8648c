#pragma once

// Small value types that the public records hold: durations kept as plain counts, and an unreduced rational.

#include <chrono>
#include <cstdint>

namespace libkavro {

// A signed count of seconds. Polymorphic (a virtual destructor, nothing else) so that the duration types built on
// it can be handled through it; equality compares the count only.
struct SecondsBase {
    int64_t count = 0;

    SecondsBase() = default;
    explicit SecondsBase(int64_t value) : count(value) {}
    SecondsBase(const SecondsBase&) = default;
    SecondsBase(SecondsBase&&) = default;
    SecondsBase& operator=(const SecondsBase&) = default;
    SecondsBase& operator=(SecondsBase&&) = default;
    virtual ~SecondsBase() = default;

    friend bool operator==(const SecondsBase&, const SecondsBase&) = default;
};

// A signed count of milliseconds; the same shape as SecondsBase.
struct MillisecondsBase {
    int64_t count = 0;

    MillisecondsBase() = default;
    explicit MillisecondsBase(int64_t value) : count(value) {}
    MillisecondsBase(const MillisecondsBase&) = default;
    MillisecondsBase(MillisecondsBase&&) = default;
    MillisecondsBase& operator=(const MillisecondsBase&) = default;
    MillisecondsBase& operator=(MillisecondsBase&&) = default;
    virtual ~MillisecondsBase() = default;

    friend bool operator==(const MillisecondsBase&, const MillisecondsBase&) = default;
};

// A count record that converts implicitly to and from the std::chrono duration whose tick count it holds, so a
// record field can be set from `5s` and read as a std::chrono::seconds. Comparing with a plain duration compares
// the counts.
template <typename Base, typename Duration>
struct DjinniDuration : Base {
    DjinniDuration() = default;
    DjinniDuration(Duration duration) : Base(static_cast<int64_t>(duration.count())) {}

    operator Duration() const { return Duration(this->count); }

    friend bool operator==(const DjinniDuration& a, const DjinniDuration& b) { return a.count == b.count; }
};

struct Seconds : DjinniDuration<SecondsBase, std::chrono::seconds> {
    using DjinniDuration::DjinniDuration;
};

struct Milliseconds : DjinniDuration<MillisecondsBase, std::chrono::milliseconds> {
    using DjinniDuration::DjinniDuration;
};

// numerator/denominator as stored, never reduced: 1/2 and 2/4 differ. 0/0 stands for "no value" where a record
// says so.
struct Rational {
    uint32_t numerator = 0;
    uint32_t denominator = 0;

    friend bool operator==(const Rational&, const Rational&) = default;
};

} // namespace libkavro
