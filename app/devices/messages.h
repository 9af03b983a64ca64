// Message numbers between workers, the device manager and the front end.
#pragma once

#include <cstdint>

namespace kiv {

// Base of the program's own message numbers.
inline constexpr uint32_t kMsgUser = 0x0400;

// Worker reports to the device manager.
inline constexpr uint32_t kMsgThreadDone = kMsgUser + 100;     // 1124, posted: wParam index, lParam result
inline constexpr uint32_t kMsgProgressStep = kMsgUser + 101;   // 1125, sent: wParam index
inline constexpr uint32_t kMsgDeviceText = kMsgUser + 102;     // 1126, sent: wParam index, lParam text
inline constexpr uint32_t kMsgVerifyErrors = kMsgUser + 103;   // 1127, posted: wParam index, list handed over

// Messages of the front end's windows and pages.
inline constexpr uint32_t MSG_SET_IDLE = kMsgUser + 1000;          // 2024: wParam 1 idle, 0 busy
inline constexpr uint32_t MSG_REFRESH_PATHS = kMsgUser + 1001;     // 2025
inline constexpr uint32_t MSG_REPAINT_ADVANCED = kMsgUser + 1002;  // 2026
inline constexpr uint32_t MSG_REFRESH_RSV_TREE = kMsgUser + 1003;  // 2027
inline constexpr uint32_t MSG_REFRESH_WORK_TREE = kMsgUser + 1004; // 2028
inline constexpr uint32_t MSG_SHOW_RSV_INFO = kMsgUser + 1005;     // 2029
inline constexpr uint32_t MSG_REALLOC_RSV = kMsgUser + 1006;       // 2030
inline constexpr uint32_t MSG_BIND_TREES = kMsgUser + 1007;        // 2031
inline constexpr uint32_t MSG_ASK_REPLACE = kMsgUser + 1008;       // 2032
inline constexpr uint32_t MSG_CLEAR_LOG = kMsgUser + 1009;         // 2033

// Answers to MSG_ASK_REPLACE.
inline constexpr int REPLACE_YES = 0;
inline constexpr int REPLACE_YES_TO_ALL = 1;
inline constexpr int REPLACE_NO = 2;
inline constexpr int REPLACE_NO_TO_ALL = 3;

// Device arrival and removal, relayed from the transport to the device manager:
// wParam is the event, the payload the interface path.
inline constexpr uint32_t kMsgDeviceChange = 0x0219;
inline constexpr uint32_t kDeviceArrival = 0x8000;
inline constexpr uint32_t kDeviceRemoveComplete = 0x8004;

}  // namespace kiv
