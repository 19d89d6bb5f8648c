#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "simcam/bus/BusClient.h"
#include "support/ThreadSync.h"

namespace kavro_test {

// A host on the simulated bus that keeps every transfer the device sent, in arrival order, with the number of
// pieces it came in and whether its end mark arrived.
class BusRecorder final : public simcam::bus::BusClient::Listener {
public:
    struct Transfer {
        simcam::bus::Pipe pipe = simcam::bus::Pipe::BULK_IN;
        std::vector<uint8_t> bytes;
        size_t pieces = 0;
        bool ended = false;
    };

    void transferPiece(simcam::bus::Pipe pipe, std::span<const uint8_t> bytes) override {
        std::lock_guard lock(mutex);
        Transfer* open = _open(pipe);
        if (!open) {
            transfers.push_back(Transfer{pipe, {}, 0, false});
            open = &transfers.back();
        }
        open->bytes.insert(open->bytes.end(), bytes.begin(), bytes.end());
        ++open->pieces;
    }

    void transferEnd(simcam::bus::Pipe pipe) override {
        {
            std::lock_guard lock(mutex);
            Transfer* open = _open(pipe);
            if (!open) {
                transfers.push_back(Transfer{pipe, {}, 0, false});
                open = &transfers.back();
            }
            open->ended = true;
        }
        changed.notify_all();
    }

    void disconnected() override {
        {
            std::lock_guard lock(mutex);
            gone = true;
        }
        changed.notify_all();
    }

    // True when `count` transfers have ended within `limit`.
    bool waitForEnded(size_t count, std::chrono::milliseconds limit = WaitLimit) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] {
            size_t ended = 0;
            for (const auto& transfer : transfers) ended += transfer.ended ? 1 : 0;
            return ended >= count;
        });
    }

    bool waitForDisconnect(std::chrono::milliseconds limit = WaitLimit) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return gone; });
    }

    std::vector<Transfer> get() const {
        std::lock_guard lock(mutex);
        return transfers;
    }

private:
    // The transfer of `pipe` still waiting for its end mark; called with `mutex` held.
    Transfer* _open(simcam::bus::Pipe pipe) {
        for (auto it = transfers.rbegin(); it != transfers.rend(); ++it) {
            if (it->pipe == pipe) return it->ended ? nullptr : &*it;
        }
        return nullptr;
    }

    mutable std::mutex mutex; // guards `transfers` and `gone`
    std::condition_variable changed;
    std::vector<Transfer> transfers;
    bool gone = false;
};

} // namespace kavro_test
