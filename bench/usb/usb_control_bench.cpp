// The control round trip of the libusb transport against raw libusb, in the same
// run, on the same emulated device (umockdev, answered by the simulated device):
//   libtravox: one Check_FW_Idle through the exported function: a device channel,
//              the control pipe opened by path, the request, the pipe closed;
//   raw libusb: the same request with libusb_control_transfer on a handle that
//              stays open.
// Best of several interleaved trials each; prints the ratio (target <= 1.20).
// Re-executes itself under umockdev's preload library when started without it.
#include <libusb.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "link/tests/usb_bench.h"
#include "link/vendor_table.h"
#include "sim/sim_device.h"
#include "travox.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRequests = 500;
constexpr int kTrials = 5;

double PerRequestUs(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::micro>(b - a).count() / kRequests;
}

}  // namespace

int main(int argc, char** argv) {
  (void)argc;
  const char* preload = "libumockdev-preload.so.0";
  const char* loaded = std::getenv("LD_PRELOAD");
  if (loaded == nullptr || std::strstr(loaded, preload) == nullptr) {
    setenv("LD_PRELOAD", preload, 1);
    execv("/proc/self/exe", argv);
    std::fprintf(stderr, "bench_usb_control: cannot start under %s\n", preload);
    return 2;
  }
  const std::string familyIni = std::string(KIV_SOURCE_DIR) + "/data/program/TRAVOX.ini";
  kivtest::UsbBench bench;
  auto family = kivsim::LoadFamily(familyIni);
  if (!family) {
    std::fprintf(stderr, "bench_usb_control: cannot read %s\n", familyIni.c_str());
    return 2;
  }
  bench.plug(kivtest::UsbBench::Port(1, {1}), std::make_shared<kivsim::SimDevice>(family, "BENCH001"));
  if (Load_IniFile(familyIni.c_str()) != TRAVOX_OK || Sys_SetTransport("usb") != 0 ||
      Sys_EnumDevice() != TRAVOX_OK) {
    std::fprintf(stderr, "bench_usb_control: the emulated device is not found\n");
    return 2;
  }

  libusb_context* ctx = nullptr;
  libusb_device_handle* raw = nullptr;
  if (libusb_init(&ctx) != LIBUSB_SUCCESS ||
      (raw = libusb_open_device_with_vid_pid(ctx, 0x1209, 0x0001)) == nullptr) {
    std::fprintf(stderr, "bench_usb_control: raw libusb cannot open the device\n");
    return 2;
  }
  const travox::VendorCommand idle = travox::Command(travox::Cmd::Check_FW_Idle);
  const uint8_t type = unsigned{LIBUSB_ENDPOINT_IN} | unsigned{LIBUSB_REQUEST_TYPE_VENDOR} | unsigned{LIBUSB_RECIPIENT_DEVICE};
  uint8_t reply[64];

  double ours = 1e30, peer = 1e30;
  bool failed = false;
  for (int t = 0; t < kTrials; ++t) {
    auto a = Clock::now();
    for (int i = 0; i < kRequests; ++i) failed |= Check_FW_Idle(0) != TRAVOX_OK;
    auto b = Clock::now();
    for (int i = 0; i < kRequests; ++i) {
      failed |= libusb_control_transfer(raw, type, idle.request, idle.value, idle.index, reply,
                                        std::max<uint16_t>(idle.length, 1), 5000) < 0;
    }
    auto c = Clock::now();
    ours = std::min(ours, PerRequestUs(a, b));
    peer = std::min(peer, PerRequestUs(b, c));
  }
  libusb_close(raw);
  libusb_exit(ctx);
  // The library lets go of the device while the emulation still answers.
  Sys_SetTransport("sim:/nonexistent");
  if (failed) {
    std::fprintf(stderr, "bench_usb_control: a request failed\n");
    return 1;
  }
  std::printf("raw libusb, handle kept open  %8.1f us per control request\n", peer);
  std::printf("libtravox Check_FW_Idle       %8.1f us per control request  ratio %.2f (target <= 1.20)\n", ours,
              ours / peer);
  return 0;
}
