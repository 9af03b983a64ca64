// What the WinUSB transport makes of Windows' error codes (link/winusb_status.cpp).
// Pure; built on every platform; any thread.
#pragma once

#include <cstdint>

#include "link/transport.h"

namespace travox {

// Windows' error codes that the transport tells apart (winerror.h).
namespace winerr {
inline constexpr uint32_t kSuccess = 0;
inline constexpr uint32_t kFileNotFound = 2;
inline constexpr uint32_t kPathNotFound = 3;
inline constexpr uint32_t kAccessDenied = 5;
inline constexpr uint32_t kBadCommand = 22;
inline constexpr uint32_t kGenFailure = 31;
inline constexpr uint32_t kSharingViolation = 32;
inline constexpr uint32_t kSemTimeout = 121;
inline constexpr uint32_t kBusy = 170;
inline constexpr uint32_t kNoSuchDevice = 433;
inline constexpr uint32_t kDeviceNotConnected = 1167;
}  // namespace winerr

// The outcome of a transfer that ended with error (GetLastError() after a failed
// WinUsb_ControlTransfer, WinUsb_ReadPipe or WinUsb_WritePipe; kSuccess after one
// that worked), and whether the pipe is to be reset before the failure is
// reported: a device that halts an endpoint (STALL) shows as ERROR_GEN_FAILURE,
// and the endpoint stays halted until the host resets it.
struct WinUsbOutcome {
  IoStatus status = IoStatus::ok;
  bool resetPipe = false;
};
WinUsbOutcome WinUsbOutcomeOf(uint32_t error);

// Why a device's interface path could not be opened (CreateFileW's error, or
// WinUsb_Initialize's): gone from the bus, held by another program (WinUSB lets
// one handle open a device at a time), or refused for another reason.
enum class WinUsbOpenFailure { absent, inUse, refused };
WinUsbOpenFailure WinUsbOpenFailureOf(uint32_t error);

}  // namespace travox
