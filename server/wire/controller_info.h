// The controller report a client sends on request: the controller's name,
// its assists and steering set-up, the cameras in use, and a few car
// settings. The server only logs it and shows it to the administrators.
#pragma once

#include <cstdint>
#include <string>

#include "core/udp_packet.h"

struct ControllerInfo {
    int32_t carId = 0;
    std::wstring controllerName;
    bool assists = false;   // A
    bool scope = false;     // P
    bool gamepad = false;   // G
    float steering = 0;     // S
    std::wstring camera1;
    std::wstring camera2;
    float wear = 0;
    int32_t setup = 0;
    float fuel = 0;

    // In wire order.
    static ControllerInfo readFromPacket(UDPPacket& packet);
};
