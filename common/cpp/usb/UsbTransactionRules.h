#pragma once

#include "SanitizerBuild.h"
#include "foundation/IPPTCodeNames.h"
#include "foundation/ResultCode.h"
#include "queue/ptp/USBCameraDelegate.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

// The USB transport's policy, written once for both platforms: the figures of a transaction, what the camera's
// answer means to the library, when an answer is asked for again, and which camera a transport holds as cameras come
// and go. Each platform keeps only "send one attempt" (a macOS pass-through command, a Windows WPD command).

// The transport's figures; tests shorten them.
struct UsbTiming {
    // At most this many attempts of a transaction.
    int attempts = 10;
    // How long one attempt waits for the camera's answer: the macOS attempt's own wait, the Windows transport's bound
    // on one WPD command. 10 s in a user's build; a sanitizer build, whose large data phases a busy machine can
    // stretch past that, waits a minute, so that its tests never see an honest camera cut off.
    std::chrono::milliseconds attemptWait{SanitizerBuild ? 60000 : 10000};
    // The pause before an attempt is made again.
    std::chrono::milliseconds retryPause{700};
};

// The library's status of a camera response: SUCCESS for OK; every response not in the table is UNKNOWN_ERROR.
struct UsbResponseStatus {
    libkavro::IPPTResponseCode response;
    libkavro::ResultCode status;
};
inline constexpr std::array<UsbResponseStatus, 3> UsbResponseStatuses{{
    {libkavro::IPPTResponseCode::OK, libkavro::ResultCode::SUCCESS},
    {libkavro::IPPTResponseCode::OperationNotSupported, libkavro::ResultCode::OPERATION_NOT_SUPPORTED},
    {libkavro::IPPTResponseCode::DeviceBusy, libkavro::ResultCode::DEVICE_BUSY},
}};
libkavro::ResultCode usbStatusOf(uint16_t responseCode);

// The answers after which a command is sent again: the camera may take it a moment later. 0x2006 is what the maker's
// cameras answer when they cannot switch to external shooting yet.
inline constexpr std::array<libkavro::IPPTResponseCode, 3> UsbRetriedResponses{
    libkavro::IPPTResponseCode::OperationNotSupported,
    libkavro::IPPTResponseCode::ParameterNotSupported,
    libkavro::IPPTResponseCode::DeviceBusy,
};
bool isRetriedResponse(uint16_t responseCode);

// The retry loop of a transaction or command. The platform gives the attempt; the loop numbers the attempts with a
// serial unique within this object (a late answer can then be told from the awaited one) and decides when to stop.
//
// - Before every attempt `present()` is asked; false ends the loop (ABSENT) without an attempt.
// - `attempt(serial)` makes one attempt; DONE ends the loop (DONE), AGAIN asks for another.
// - After an AGAIN, `again(number)` is told the attempt's number (from 1), then the loop pauses `retryPause` through
//   `pause`, which may end early (the next presence check then decides). BETWEEN_ATTEMPTS pauses only when another
//   attempt follows (macOS); AFTER_EVERY_AGAIN pauses after the last one too (Windows, as its rule counts ten waits).
// - After `attempts` attempts that all asked again the loop ends EXHAUSTED.
//
// Thread-safety: `run` may be called from several threads at once; each run is the caller's own.
class UsbAttempts {
public:
    enum class Verdict {
        DONE,
        AGAIN
    };
    enum class Ending {
        DONE,
        ABSENT,
        EXHAUSTED
    };
    enum class Pause {
        BETWEEN_ATTEMPTS,
        AFTER_EVERY_AGAIN
    };

    template <typename Present, typename Attempt, typename Again, typename Wait>
    Ending run(const UsbTiming& timing, Pause pause, Present present, Attempt attempt, Again again, Wait wait) {
        for (int number = 1; number <= timing.attempts; ++number) {
            if (!present()) return Ending::ABSENT;
            if (attempt(_lastSerial.fetch_add(1) + 1) == Verdict::DONE) return Ending::DONE;
            again(number);
            if (number < timing.attempts || pause == Pause::AFTER_EVERY_AGAIN) wait(timing.retryPause);
        }
        return Ending::EXHAUSTED;
    }

private:
    std::atomic<uint64_t> _lastSerial{0};
};

// Which camera a transport holds as cameras come and go, the same on both platforms:
// - an arrival while the transport is connected or connecting to its current camera is refused (the platform logs
//   it); otherwise the camera becomes the current one, replacing one that is only known. A connect attempt whose
//   camera departed refuses nothing: a platform reports an arrival once, so a camera replugged before the attempt's
//   thread runs again would be lost for good;
// - only the departure of the current camera counts: the connected flag is cleared and the camera forgotten; other
//   departures change nothing.
// A camera is named by a key of the platform's (the macOS uuid, the Windows device id).
//
// Thread-safety: the caller serialises every call under its own device lock; the transport's connected flag and
// current camera are written here.
class UsbCameraPresence {
public:
    explicit UsbCameraPresence(libkavro::USBCameraDelegate& transport) : _transport(transport) {}
    UsbCameraPresence(const UsbCameraPresence&) = delete;
    UsbCameraPresence& operator=(const UsbCameraPresence&) = delete;

    // True when the camera was accepted and is now the current one.
    bool arrive(const libkavro::USBCameraDelegate::Camera& camera, std::string key, bool connecting);
    // True when `key` named the current camera, which is now gone.
    bool depart(const std::string& key);
    // The current camera's key; none without a current camera.
    std::optional<std::string> currentKey() const;

private:
    libkavro::USBCameraDelegate& _transport;
    std::optional<std::string> _currentKey; // the caller's device lock guards it
};
