// libtravox pointed at a kivsim of its own: the sim transport, the family loaded, a
// virtual clock and the operator hooks (message boxes, progress text) installed. The
// library's settings are process-wide, so one session at a time per process.
//
// Thread rule: start, stop and the destructor run on the test thread while no other
// thread calls the library; the recorded messages, progress and the clock may be
// read from any thread.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testing/kivsim.h"
#include "testing/virtual_clock.h"
#include "travox.h"

namespace kiv::testing {

// What the library told the operator through its hooks.
class Operator {
 public:
  void install();  // Sys_SetMessageHook and Sys_SetProgressTextHook
  static void Remove();
  std::vector<std::string> messages() const;  // message-box texts
  std::vector<std::string> captions() const;  // and their captions
  std::vector<std::string> progress() const;  // progress texts
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> messages_, captions_, progress_;
};

struct SimOptions {
  std::map<std::string, std::string> keys{};  // family keys changed from the sample ("" removes)
  std::vector<std::string> args{};            // further kivsim serve options
  bool keepState = false;                   // kivsim keeps its devices in dir()/state
  bool enumerate = false;                   // Sys_EnumDevice once it is up
  uint32_t realPauseMs = 0;                 // see VirtualClock::setRealPauseMs
  std::string listen{};                     // kivsim over TCP ("tcp:127.0.0.1:0"), see Kivsim::Options

  // For firmware operations, which reset devices and wait for them: a device is back
  // on the bus at once after a reset, each virtual sleep lets kivsim act for up to
  // 5 ms, and the devices are enumerated at start.
  static SimOptions Firmware(std::vector<std::string> args = {});
};

class SimSession {
 public:
  SimSession() : dir_("kivsim") {}
  virtual ~SimSession();  // removes the hooks and the clock, stops kivsim

  // Starts kivsim with `devices` devices and points the library at it. A start after
  // stop() serves from the same folder (and so the same state folder).
  void start(int devices, const SimOptions& options = {});
  void stop();

  const std::string& dir() const { return dir_.path(); }
  const std::string& family() const { return family_; }  // the TRAVOX.ini of both sides
  Kivsim& sim() { return *sim_; }

  // A kivsim control command that must succeed (see Kivsim::run); false when it failed.
  bool admin(const std::string& words);
  // Its exit status, output in *out, for commands that may fail.
  int run(const std::string& words, std::string* out = nullptr) { return sim_->run(words, out); }

  // Follows kivsim's transfer trace from now on; device 0 answers idle checks until the
  // trace shows them, then the mark is set after them.
  void traceOn();
  Trace& trace() { return *trace_; }

  VirtualClock clock;  // the process clock while the session runs
  Operator shown;      // what the hooks recorded

 private:
  TempDir dir_;
  std::string family_;
  std::unique_ptr<Kivsim> sim_;
  std::unique_ptr<Trace> trace_;
};

// The same as a gtest fixture.
class SimTest : public ::testing::Test, public SimSession {};

// Points libtravox at a running kivsim: the sim transport and the family loaded.
bool UseSimulator(const Kivsim& sim, const std::string& family = SampleFamily());

// Reads and writes a device register through the library (request 0 is the register access).
int ReadRegister(uint16_t addr, uint32_t device, uint8_t* value);
int WriteRegister(uint16_t addr, uint8_t value, uint32_t device);

}  // namespace kiv::testing
