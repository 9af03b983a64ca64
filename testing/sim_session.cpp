/*
 * Ties libtravox to a kivsim started for one test. start picks or writes the family file, launches
 * kivsim, and points the library's transport at its socket. It then installs the session's virtual
 * clock as the process clock, adds the operator hooks, and optionally enumerates devices. The
 * destructor undoes these steps before kivsim ends. Operator records hook calls under a mutex, so
 * library threads can report while the test reads copies.
 */
#include "testing/sim_session.h"

#include <chrono>
#include <thread>

#include "travox.h"

namespace kiv::testing {

void Operator::install() {
  // Captureless lambdas convert to the plain callbacks the library takes, with this passed as ctx;
  // null texts are stored as "".
  Sys_SetMessageHook(
      [](const char* text, const char* caption, void* ctx) {
        auto* op = static_cast<Operator*>(ctx);
        std::lock_guard<std::mutex> lock(op->mu_);
        op->messages_.emplace_back(text ? text : "");
        op->captions_.emplace_back(caption ? caption : "");
        // Each message box gets 1 as its answer.
        return 1;
      },
      this);
  Sys_SetProgressTextHook(
      [](void*, const char* text, void* ctx) {
        auto* op = static_cast<Operator*>(ctx);
        std::lock_guard<std::mutex> lock(op->mu_);
        op->progress_.emplace_back(text ? text : "");
      },
      this);
}

void Operator::Remove() {
  Sys_SetMessageHook(nullptr, nullptr);
  Sys_SetProgressTextHook(nullptr, nullptr);
}

// Copies are returned under the lock, so a test can iterate over them while the hooks keep
// appending.
std::vector<std::string> Operator::messages() const {
  std::lock_guard<std::mutex> lock(mu_);
  return messages_;
}
std::vector<std::string> Operator::captions() const {
  std::lock_guard<std::mutex> lock(mu_);
  return captions_;
}
std::vector<std::string> Operator::progress() const {
  std::lock_guard<std::mutex> lock(mu_);
  return progress_;
}
void Operator::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  // All three lists are cleared together, which keeps messages and captions matched index for
  // index.
  messages_.clear(), captions_.clear(), progress_.clear();
}

SimOptions SimOptions::Firmware(std::vector<std::string> args) {
  // kivsim receives --reset-delay 0 ahead of the caller's arguments.
  args.insert(args.begin(), {"--reset-delay", "0"});
  return {.args = std::move(args), .enumerate = true, .realPauseMs = 5};
}

SimSession::~SimSession() {
  // The clock and hooks are removed and the transport is moved off the socket before stop() ends
  // kivsim.
  InstallProcessClock(nullptr);
  Operator::Remove();
  Sys_SetDeviceChangeHook(nullptr, nullptr);
  Sys_SetTransport("sim:/nonexistent/kivsim.sock");  // ends the transport's threads
  stop();
}

void SimSession::start(int devices, const SimOptions& options) {
  family_ = options.keys.empty() ? SampleFamily() : WriteFamily(dir(), options.keys);
  Kivsim::Options o{.devices = devices, .family = family_, .args = options.args, .listen = options.listen};
  // Only with keepState does kivsim get a state folder; it lies under dir(), which outlives
  // stop(), so a later start finds the same devices.
  if (options.keepState) o.stateDir = dir() + "/state";
  sim_ = std::make_unique<Kivsim>(dir(), o);
  // An ASSERT that fails returns from start at once, leaving the clock and hooks uninstalled.
  ASSERT_TRUE(sim_->ok());
  ASSERT_TRUE(UseSimulator(*sim_, family_));
  clock.setRealPauseMs(options.realPauseMs);
  // The clock is in place before enumeration, so waits during Sys_EnumDevice run on virtual time.
  InstallProcessClock(&clock);
  shown.install();
  if (options.enumerate) Sys_EnumDevice();
}

void SimSession::stop() {
  // The trace is released first, since it was built on *sim_.
  trace_.reset();
  sim_.reset();
}

bool SimSession::admin(const std::string& words) {
  std::string out;
  const int status = sim_->run(words, &out);
  EXPECT_EQ(status, 0) << "kivsim " << words << ": " << out;
  return status == 0;
}

void SimSession::traceOn() {
  trace_ = std::make_unique<Trace>(*sim_, dir() + "/trace.jsonl");
  // This allows up to 500 rounds of 10 ms, and each idle check on device 0 makes a transfer until
  // kivsim's trace shows one.
  for (int i = 0; i < 500 && trace_->lines().empty(); ++i) {
    Check_FW_Idle(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(trace_->lines().empty()) << "kivsim's trace shows no transfer";
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // lines still on their way
  trace_->mark();
}

bool UseSimulator(const Kivsim& sim, const std::string& family) {
  // Both the transport switch and the family load must succeed, and the family is loaded only
  // after the transport is set.
  return Sys_SetTransport(("sim:" + sim.socket()).c_str()) == 0 && Load_IniFile(family.c_str()) == TRAVOX_OK;
}

int ReadRegister(uint16_t addr, uint32_t device, uint8_t* value) {
  uint8_t b[1] = {0};
  const int rc = VendorCommandBulkRead(0, addr, 0, 1, b, device);
  *value = b[0];
  return rc;
}

int WriteRegister(uint16_t addr, uint8_t value, uint32_t device) {
  return VendorCommandBulkWrite(0, addr, value, 0, device);
}

}  // namespace kiv::testing
