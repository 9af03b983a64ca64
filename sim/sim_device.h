// The simulated device behind kivsim and the USB emulation: device RAM, registers,
// the idle/busy status, the bulk pipes, scripted faults and a link model.
//
// What the device does with a vendor command is decided by its firmware, a stack
// of CommandHandlers consulted in order. The link handler (this file) answers the
// register requests, Check_FW_Idle, the bulk announcements and the file upload;
// the ISP core, NAND and file-system models are further handlers that plug in
// through AddHandler and use the DeviceCore services (RAM, bulk queues, busy).
//
// Thread rule: every public operation locks the device; any thread may call it.
// Handlers run under that lock and must not call back into the SimDevice.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "wire/vendor_table.h"
#include "sim/device.h"

namespace kivsim {

// A device family as the simulator sees it: the command table of its TRAVOX.ini,
// decoded by (request, index), plus its USB identity and interface class.
struct Family {
  travox::VendorTables tables{};
  uint16_t vid = 0x1209;
  uint16_t pid = 0x0001;
  std::string interfaceClass;  // "{...}" chosen by BULKGUID/ID_NUMBER

  // The command configured with (request, index); BootMethod by its request alone
  // (its index carries data); else -1.
  int commandAt(uint8_t request, uint16_t index) const;
  const travox::VendorCommand& command(travox::Cmd c) const {
    return tables.commands[static_cast<int>(c)];
  }
  uint16_t reg(travox::Reg r) const {
    return static_cast<uint16_t>(tables.registers[static_cast<int>(r)]);
  }
};

// Loads a family from its TRAVOX.ini; nullptr when the file cannot be read.
std::shared_ptr<const Family> LoadFamily(const std::string& iniPath);

// Interface path of a simulated device: 34 characters of bus prefix, the 8-character
// name at positions 34 to 41, then "#" and the interface class.
std::string InterfacePath(const Family& family, const std::string& name);
inline constexpr std::size_t kNameOffset = 34;
inline constexpr std::size_t kNameLength = 8;
bool ValidName(const std::string& name);

// One transfer as the trace shows it.
struct TraceRecord {
  std::string device;
  std::string kind;  // "control", "bulk-in", "bulk-out"
  bool deviceToHost = false;
  Setup setup;       // control only
  uint32_t length = 0;
  uint8_t head[16] = {};  // the first data bytes moved
  uint32_t headLen = 0;
  void setHead(const uint8_t* p, uint32_t n) {
    headLen = n < sizeof head ? n : static_cast<uint32_t>(sizeof head);
    for (uint32_t i = 0; i < headLen; ++i) head[i] = p[i];
  }
  Io result = Io::ok;
  uint32_t actual = 0;
  std::string command;  // decoded command name, "register" or "" when unknown
};
std::string TraceJson(const TraceRecord& r);
const char* IoName(Io io);

// Services of the device that handlers use (called with the device locked).
class DeviceCore {
 public:
  // Sparse device RAM; unwritten bytes read as 0. Writes beyond kRamLimit bytes
  // of touched pages fail.
  static constexpr uint32_t kPageSize = 64 * 1024;
  static constexpr std::size_t kRamLimit = 256u << 20;
  bool ramWrite(uint32_t addr, const uint8_t* src, uint32_t len);
  void ramRead(uint32_t addr, uint8_t* dst, uint32_t len) const;

  // What the device sends on its bulk-in endpoint: a RAM window of count bytes at
  // addr, or queued bytes. Each replaces whatever was still pending.
  void sendFromRam(uint32_t addr, uint32_t count) { clearBulkIn(), inAddr_ = addr, inLeft_ = count; }
  void queueBulkIn(const uint8_t* src, std::size_t len);
  void clearBulkIn() { bulkIn_.clear(), inHead_ = 0, inLeft_ = 0; }
  std::size_t bulkInPending() const { return inLeft_ + bulkIn_.size() - inHead_; }
  // Takes up to len pending bulk-in bytes into dst; the count taken.
  uint32_t takeBulkIn(uint8_t* dst, uint32_t len);

  // Where the next bulk-out bytes go: a RAM window of count bytes at addr.
  void expectBulkOut(uint32_t addr, uint32_t count) { outAddr_ = addr, outLeft_ = count; }
  // Bytes the open RAM window still waits for.
  uint32_t bulkOutLeft() const { return outLeft_; }

  // The firmware asks to leave the bus once the current transfer has been answered.
  void requestLeave() { leaveRequested_ = true; }

  // Registers (8-bit values by 16-bit address).
  uint8_t reg(uint16_t addr) const;
  void setReg(uint16_t addr, uint8_t v) { regs_[addr] = v; }

  // Busy status answered to Check_FW_Idle: the next n polls answer busy (-1: forever).
  void setBusyPolls(int n) { busyPolls_ = n; }
  // Answers one idle check: true (busy) while polls remain, counting one down.
  bool takeBusyPoll() {
    if (busyPolls_ == 0) return false;
    if (busyPolls_ > 0) --busyPolls_;
    return true;
  }

  // Device files served by the upload command (by device path text).
  std::map<std::string, std::vector<uint8_t>>& files() { return files_; }

  const Family& family() const { return *family_; }

 protected:
  explicit DeviceCore(std::shared_ptr<const Family> family) : family_(std::move(family)) {}
  std::shared_ptr<const Family> family_;
  std::map<uint32_t, std::vector<uint8_t>> ram_;  // page number -> page
  std::vector<uint8_t> bulkIn_;  // queued bytes; the first inHead_ are already sent
  std::size_t inHead_ = 0;
  uint32_t inAddr_ = 0, inLeft_ = 0;
  uint32_t outAddr_ = 0, outLeft_ = 0;
  std::map<uint16_t, uint8_t> regs_;
  int busyPolls_ = 0;
  std::map<std::string, std::vector<uint8_t>> files_;
  uint64_t unannouncedOut_ = 0;  // bytes written on bulk-out with no window open
  bool leaveRequested_ = false;
};

// A part of the firmware. control() returns false when the command is not its own.
class CommandHandler {
 public:
  virtual ~CommandHandler() = default;
  // cmd: the decoded command (travox::Cmd) or -1; data/actual as for Device::control.
  virtual bool control(DeviceCore& core, int cmd, const Setup& setup, uint8_t* data,
                       uint32_t* actual, Io* io) = 0;
  // Bulk-out bytes that arrive with no RAM window open; false when not its own.
  virtual bool unannouncedOut(DeviceCore&, const uint8_t*, uint32_t) { return false; }
};

// Scripted faults. Counts are 1-based and relative to when the fault is set.
enum class FaultKind {
  busy,         // N polls answer busy, or forever
  failControl,  // the Nth control transfer fails
  failBulk,     // the Nth bulk transfer fails
  shortBulk,    // the Nth bulk transfer moves half its bytes
  stall,        // the Nth transfer gets no answer
  disconnect,   // the device leaves the bus during transfer K
  unopenable,   // the device cannot be opened
  held,         // another process holds the device: no client can claim or open it
  link,         // bandwidth (MB/s, 0 unlimited) and per-transfer latency (us)
  corrupt,      // the Nth bulk-in transfer delivers one byte flipped
  halt,         // the Nth bulk transfer gets a STALL handshake; its endpoint stays halted until cleared
  clear,        // remove every fault
};

class SimDevice final : public Device, public DeviceCore {
 public:
  SimDevice(std::shared_ptr<const Family> family, std::string name);

  const std::string& name() const override { return name_; }
  Io control(const Setup& setup, uint8_t* data, uint32_t* actual) override;
  Io bulkIn(uint8_t* buf, uint32_t len, uint32_t* actual) override;
  Io bulkOut(const uint8_t* buf, uint32_t len, uint32_t* actual) override;
  void clearHalt(bool in) override;

  // Handlers added later are consulted first.
  void addHandler(std::unique_ptr<CommandHandler> h);

  // Sets a fault; false with a reason when the kind's arguments are wrong.
  bool setFault(FaultKind kind, const std::vector<long>& args, std::string* why);
  bool openable() const;
  // Whether the held fault stands: another process holds the device.
  bool heldElsewhere() const;
  // Time the link model takes to move a transfer of len bytes, in microseconds.
  uint64_t linkDelayUs(uint32_t len) const;
  // What the device's link has carried since it was plugged in: transfers, bytes
  // and their wire time under the link model.
  struct LinkStats {
    uint64_t transfers = 0, bytes = 0, linkUs = 0;
  };
  void countTransfer(uint32_t len, uint64_t linkUs);
  LinkStats linkStats() const;

  // Called once when a fault makes the device leave the bus (with the device unlocked).
  void setOnDisconnect(std::function<void()> fn);
  void setTrace(std::function<void(const TraceRecord&)> fn);
  bool present() const;
  void markRemoved();
  // True once after the firmware asked to leave the bus (see DeviceCore::requestLeave).
  bool takeLeaveRequest();

  // Runs fn with the device locked, for set-up by the simulator (files, RAM).
  void withCore(const std::function<void(DeviceCore&)>& fn);

 private:
  enum class Step { normal, fail, shortMove, stall, disconnect, corrupt, halt };
  Step nextStep(bool isControl);  // counts the transfer and picks its fault
  static Io FaultOutcome(Step step);
  Io finish(TraceRecord& rec, Io io, std::function<void()>* leave);
  template <typename Move>
  Io transfer(TraceRecord& rec, bool* halted, Move&& move);
  std::string name_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<CommandHandler>> handlers_;
  uint64_t controls_ = 0, bulks_ = 0, transfers_ = 0;
  uint64_t failControlAt_ = 0, failBulkAt_ = 0, shortAt_ = 0, stallAt_ = 0, disconnectAt_ = 0, corruptAt_ = 0;
  uint64_t haltAt_ = 0;
  bool haltedIn_ = false, haltedOut_ = false;  // until the host clears the halt
  bool unopenable_ = false;
  bool held_ = false;
  bool present_ = true;
  double mbps_ = 0;
  uint64_t latencyUs_ = 0;
  LinkStats stats_;
  std::function<void()> onDisconnect_;
  std::function<void(const TraceRecord&)> trace_;
};

// Parses a fault kind name ("busy", "fail-control", ...); false when unknown.
bool ParseFaultKind(const std::string& text, FaultKind* kind);
const char* FaultUsage();

}  // namespace kivsim
