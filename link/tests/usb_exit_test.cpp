// The platform's USB transport (libusb's on Linux, WinUSB's on Windows) as a program
// meets it through libtravox's exports: a program that ends while its device-change
// hook is set, the transport's watcher still running, ends. On Windows the process's
// end stops every other thread before travox.dll's globals go, the watcher too.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "travox.h"

namespace {

void IgnoreChange(int, const char*, void*) {}

[[noreturn]] void WatchThenEnd() {
  if (Sys_SetTransport("usb") != 0) std::exit(2);
  Sys_SetDeviceChangeHook(&IgnoreChange, nullptr);
  Sys_EnumDevice();
  // The watcher looks at the devices at least twice meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  std::exit(0);
}

TEST(UsbTransportDeathTest, AProgramEndsWithItsDeviceChangeHookSet) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(WatchThenEnd(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
