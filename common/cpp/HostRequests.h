#pragma once

#include "TetherCore.h"

#include <string_view>

// The host requests the programs pass to the core, compared as whole, case-sensitive names. Any other name is
// accepted and does nothing. How a request is scheduled is the shell's choice; `mayWaitForCamera` tells it which
// ones can block on the camera (a shell with a main thread runs those elsewhere).
struct HostRequest {
    std::string_view name;
    void (TetherCore::*call)(long id, const DoDozOR* data); // null: "shutdown", which ends the program
    bool mayWaitForCamera;
};

inline constexpr HostRequest kHostRequests[] = {
    {"listDevices", &TetherCore::listDevices, false},
    {"connectDevice", &TetherCore::connectDevice, false},
    {"disconnectDevice", &TetherCore::disconnectDevice, false},
    {"getDeviceInfo", &TetherCore::getDeviceInfo, true},
    {"doCapture", &TetherCore::doCapture, true},
    {"getCameraSettings", &TetherCore::getCameraSettings, true},
    {"shutdown", nullptr, true},
};

// The request named `name`; null for any other name.
constexpr const HostRequest* findHostRequest(std::string_view name) {
    for (const HostRequest& request : kHostRequests) {
        if (request.name == name) return &request;
    }
    return nullptr;
}
