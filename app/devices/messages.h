// Message numbers of the device manager: the reports of workers, the idle state it
// sends its parent, and device arrival and removal. The messages of the front end's
// own windows and pages are in app/devices/front_end_messages.h.
#pragma once

#include <cstdint>

namespace kiv {

// Base of the program's own message numbers.
inline constexpr uint32_t kMsgUser = 0x0400;

// Worker reports to the device manager (their kinds in report_channel.h).
inline constexpr uint32_t kMsgThreadDone = kMsgUser + 100;    // 1124, posted
inline constexpr uint32_t kMsgProgressStep = kMsgUser + 101;  // 1125, sent
inline constexpr uint32_t kMsgDeviceText = kMsgUser + 102;    // 1126, sent
inline constexpr uint32_t kMsgVerifyErrors = kMsgUser + 103;  // 1127, posted

// Sent by the device manager to its parent (the front end): wParam 1 idle, 0 busy.
inline constexpr uint32_t MSG_SET_IDLE = kMsgUser + 1000;  // 2024

// Device arrival and removal, relayed from the transport to the device manager:
// wParam is the event, the payload the interface path (std::string).
inline constexpr uint32_t kMsgDeviceChange = 0x0219;
inline constexpr uint32_t kDeviceArrival = 0x8000;
inline constexpr uint32_t kDeviceRemoveComplete = 0x8004;

}  // namespace kiv
