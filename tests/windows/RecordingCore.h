/*
 * Lets tests read from a Journal which core calls were made, in what order and under which lock.
 * Each override goes through one private function that probes the mutex and writes the note; the
 * two that answer call SendMessageToClient only afterwards, so once a reply is seen its note is
 * already in the journal. The journal is held by reference and the mutex as a bare handle, so both
 * must outlive the core.
 */
#pragma once

#include "ElementText.h"
#include "SendMessageToClient.h"
#include "TetherCore.h"
#include "support/ThreadSync.h"

#include "platform/Synch.h"

#include <string>
#include <thread>

namespace kavro_test {

// A core that notes each call ("name id <the request's data as element text>|-"), after checking that the service
// mutex is held meanwhile (" held");
// listDevices and getCameraSettings answer "ok" as the program's core does.
class RecordingCore final : public TetherCore {
public:
    RecordingCore(Journal& journal, HANDLE serviceMutex) : _journal(journal), _serviceMutex(serviceMutex) {}

    void startBrowsing() override { _note("startBrowsing", 0, nullptr); }
    void listDevices(long id, const DoDozOR* data) override {
        _note("listDevices", id, data);
        SendMessageToClient(id, "ok", nullptr);
    }
    void connectDevice(long id, const DoDozOR* data) override { _note("connectDevice", id, data); }
    void disconnectDevice(long id, const DoDozOR* data) override { _note("disconnectDevice", id, data); }
    void getDeviceInfo(long id, const DoDozOR* data) override { _note("getDeviceInfo", id, data); }
    void doCapture(long id, const DoDozOR* data) override { _note("doCapture", id, data); }
    void getCameraSettings(long id, const DoDozOR* data) override {
        _note("getCameraSettings", id, data);
        SendMessageToClient(id, "ok", nullptr);
    }
    void shutdown() override { _note("shutdown", 0, nullptr); }
    void idle() override { _note("idle", 0, nullptr); }

private:
    void _note(const std::string& call, long id, const DoDozOR* data) {
        bool held = false;
        // The probe needs its own thread: a Win32 mutex is recursive, so a wait by the thread that
        // owns it would succeed and look free.
        std::thread([&] {
            const DWORD waited = WaitForSingleObject(_serviceMutex, 0);
            // A timeout shows that some thread owns the mutex, not which one.
            held = waited == WAIT_TIMEOUT;
            if (!held) {
                ReleaseMutex(_serviceMutex);
            }
        }).join();
        _journal.add(call + " " + std::to_string(id) + " " + (data ? tether_host::elementText(*data) : "-") +
                     (held ? " held" : " free"));
    }

    Journal& _journal;
    const HANDLE _serviceMutex;
};

} // namespace kavro_test
