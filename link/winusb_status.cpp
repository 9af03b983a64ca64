#include "link/winusb_status.h"

namespace travox {

WinUsbOutcome WinUsbOutcomeOf(uint32_t error) {
  switch (error) {
    case winerr::kSuccess:
      return {IoStatus::ok, false};
    case winerr::kSemTimeout:
      return {IoStatus::timeout, false};
    case winerr::kDeviceNotConnected:
    case winerr::kBadCommand:
    case winerr::kFileNotFound:
    case winerr::kNoSuchDevice:
      return {IoStatus::disconnected, false};
    case winerr::kGenFailure:
      return {IoStatus::failed, true};
    default:
      return {IoStatus::failed, false};
  }
}

WinUsbOpenFailure WinUsbOpenFailureOf(uint32_t error) {
  switch (error) {
    case winerr::kFileNotFound:
    case winerr::kPathNotFound:
    case winerr::kDeviceNotConnected:
    case winerr::kNoSuchDevice:
    case winerr::kBadCommand:
      return WinUsbOpenFailure::absent;
    case winerr::kAccessDenied:
    case winerr::kSharingViolation:
    case winerr::kBusy:
      return WinUsbOpenFailure::inUse;
    default:
      return WinUsbOpenFailure::refused;
  }
}

}  // namespace travox
