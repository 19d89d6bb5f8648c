#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "simbus/BusClient.h"
#include "support/ThreadSync.h"

namespace kavro_test {

// A host on the simulated bus that keeps every transfer the device sent, in arrival order, with the number of
// chunks it came in and whether its end mark arrived.
class BusRecorder final : public simcam::bus::BusClient::Listener {
public:
    struct Transfer {
        simcam::bus::Pipe pipe = simcam::bus::Pipe::BULK_IN;
        std::vector<uint8_t> bytes;
        size_t chunks = 0;
        bool ended = false;
    };

    void transferPiece(simcam::bus::Pipe pipe, std::span<const uint8_t> bytes) override {
        std::lock_guard lock(_mutex);
        Transfer* open = _open(pipe);
        if (!open) {
            _transfers.push_back(Transfer{pipe, {}, 0, false});
            open = &_transfers.back();
        }
        open->bytes.insert(open->bytes.end(), bytes.begin(), bytes.end());
        ++open->chunks;
    }

    void transferEnd(simcam::bus::Pipe pipe) override {
        {
            std::lock_guard lock(_mutex);
            Transfer* open = _open(pipe);
            if (!open) {
                _transfers.push_back(Transfer{pipe, {}, 0, false});
                open = &_transfers.back();
            }
            open->ended = true;
        }
        _changed.notify_all();
    }

    void disconnected() override {
        {
            std::lock_guard lock(_mutex);
            _gone = true;
        }
        _changed.notify_all();
    }

    // True when `count` transfers have ended within `limit`.
    bool waitForEnded(size_t count, std::chrono::milliseconds limit = WaitLimit) {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, limit, [&] {
            size_t ended = 0;
            for (const auto& transfer : _transfers) ended += transfer.ended ? 1 : 0;
            return ended >= count;
        });
    }

    bool waitForDisconnect(std::chrono::milliseconds limit = WaitLimit) {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, limit, [&] { return _gone; });
    }

    std::vector<Transfer> get() const {
        std::lock_guard lock(_mutex);
        return _transfers;
    }

private:
    // The transfer of `pipe` still waiting for its end mark; called with `_mutex` held.
    Transfer* _open(simcam::bus::Pipe pipe) {
        for (auto it = _transfers.rbegin(); it != _transfers.rend(); ++it) {
            if (it->pipe == pipe) return it->ended ? nullptr : &*it;
        }
        return nullptr;
    }

    mutable std::mutex _mutex; // guards `_transfers` and `_gone`; a leaf lock
    std::condition_variable _changed;
    std::vector<Transfer> _transfers;
    bool _gone = false;
};

} // namespace kavro_test
