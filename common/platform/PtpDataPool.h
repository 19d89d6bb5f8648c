#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

// The buffers a PTP host device fills with large data phases in. A fresh buffer's first touch of every page costs
// far more than the copy into it, so a buffer its consumer has let go is kept warm for the next large data phase.
//
// Guarantees:
// - A data phase announced below MinPooledSize gets a buffer of its own that never returns here and counts for
//   nothing below.
// - A buffer is never handed out twice at once: one still held by its consumer stays out of the pool, and the next
//   data phase gets another (an idle one, or a fresh one).
// - Idle buffers: at most MaxIdle, and none with a capacity above the largest of the last RecentObjects pooled data
//   phases (a camera that turns to smaller files lets its large buffers go).
// - A fresh buffer reserves address space for the announced length (at most `reservationLimit`), asks for huge
//   pages, and has pages committed only as bytes arrive; a platform without huge pages serves it with small ones.
// - `drain` (the device went) frees the idle buffers at once and every buffer out when its holder lets go.
//
// Threads: any member, and the end of any Buffer or of a shared view, may come from any thread. `_mutex` guards the
// idle buffers and the sizes; it is a leaf.
class PtpDataPool : public std::enable_shared_from_this<PtpDataPool> {
public:
    static constexpr uint64_t MinPooledSize = uint64_t{1} << 20;
    static constexpr size_t MaxIdle = 2;
    static constexpr size_t RecentObjects = 4;

    // One data phase's bytes, owned by one holder at a time; back to its pool when it ends.
    class Buffer {
    public:
        Buffer() = default;
        ~Buffer();
        Buffer(Buffer&& other) noexcept = default;
        Buffer& operator=(Buffer&& other) noexcept;
        Buffer(const Buffer&) = delete;
        Buffer& operator=(const Buffer&) = delete;

        void append(std::span<const uint8_t> bytes) { _bytes.insert(_bytes.end(), bytes.begin(), bytes.end()); }
        const std::vector<uint8_t>& bytes() const { return _bytes; }
        size_t size() const { return _bytes.size(); }
        // Takes the bytes out of the pool's hands for good.
        std::vector<uint8_t> release() &&;

    private:
        friend class PtpDataPool;
        Buffer(std::weak_ptr<PtpDataPool> pool, std::vector<uint8_t> bytes)
            : _pool(std::move(pool)), _bytes(std::move(bytes)) {}
        void _giveBack();

        std::weak_ptr<PtpDataPool> _pool; // empty for a buffer that never returns
        std::vector<uint8_t> _bytes;
    };

    static std::shared_ptr<PtpDataPool> create(uint64_t reservationLimit) {
        return std::shared_ptr<PtpDataPool>(new PtpDataPool(reservationLimit));
    }

    // An empty buffer for a data phase of the announced length (none: unknown).
    Buffer take(std::optional<uint64_t> announced);
    // A read-only view for consumers that pass the bytes around; the buffer returns when the last view ends.
    static std::shared_ptr<const std::vector<uint8_t>> share(Buffer buffer);
    void drain();

    size_t idleCount() const;
    // The capacities of the idle buffers, smallest first.
    std::vector<size_t> idleCapacities() const;

private:
    explicit PtpDataPool(uint64_t reservationLimit) : _reservationLimit(reservationLimit) {}
    void _giveBack(std::vector<uint8_t> bytes);
    std::vector<uint8_t> _fresh(uint64_t wanted) const;

    const uint64_t _reservationLimit;
    mutable std::mutex _mutex; // guards the three members below; a leaf
    std::vector<std::vector<uint8_t>> _idle;
    std::deque<uint64_t> _recent; // the sizes of the last pooled data phases, newest last
    bool _drained = false;
};
