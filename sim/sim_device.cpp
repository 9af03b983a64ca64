/*
 * Implements the simulated device: loading a family and building its interface path, turning
 * transfers into trace JSON, the DeviceCore services (sparse RAM, the two bulk-in sources,
 * registers), the built-in link handler, and SimDevice's transfer pipeline. control, bulkIn and
 * bulkOut each fill a TraceRecord and go through transfer(). Under mu_, transfer() checks presence
 * and the endpoint halt, counts the transfer in nextStep to pick any scripted fault, and otherwise
 * runs a move lambda. finish() records the result and picks up the disconnect callback, which runs
 * only after the lock is released. Control requests go to handlers_ newest first, so the
 * LinkHandler added by the constructor is asked last. Bulk-out bytes fill the RAM window an
 * announcement opened, and any excess goes to the handlers' unannouncedOut.
 */
#include "sim/sim_device.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/ini.h"
#include "common/le.h"
#include "sim/firmware.h"
#include "wire/transfer_trace.h"

namespace kivsim {

using travox::Cmd;

// ---- family ----

int Family::commandAt(uint8_t request, uint16_t index) const { return travox::CommandAt(tables, request, index); }

// The ini is read twice, once for the vendor tables and once as a Profile for the USB section;
// either failure gives nullptr.
std::shared_ptr<const Family> LoadFamily(const std::string& iniPath) {
  auto f = std::make_shared<Family>();
  if (travox::ReadVendorTables(iniPath, f->tables) != 0) return nullptr;
  kiv::ini::Profile ini;
  if (ini.load(iniPath) != kiv::ini::LoadStatus::ok) return nullptr;
  // Read as the USB transport reads it; a family without the section keeps the defaults.
  if (const travox::UsbFamily usb = travox::ReadUsbFamily(ini); usb.vid != 0 || usb.pid != 0) {
    f->vid = usb.vid;
    f->pid = usb.pid;
  }
  f->interfaceClass = travox::InterfaceClassOf(f->tables.idNumber);
  return f;
}

// The name must be exactly kNameLength characters from 0-9, A-Z, a-z, '_' and '-'; for example
// "AB12_x-9" passes, while "AB12 x-9" fails on the space.
bool ValidName(const std::string& name) {
  if (name.size() != kNameLength) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
  });
}

std::string InterfacePath(const Family& family, const std::string& name) {
  char prefix[64];
  // "\\?\kivsim#vid_VVVV&pid_PPPP#port&" is exactly 34 characters.
  std::snprintf(prefix, sizeof prefix, "\\\\?\\kivsim#vid_%04x&pid_%04x#port&", family.vid, family.pid);
  std::string path = prefix;
  // resize pads a shorter prefix with '&' or cuts a longer one, so the name always starts at
  // kNameOffset whatever the prefix printed.
  path.resize(kNameOffset, '&');
  return path + name + "#" + family.interfaceClass;
}

// ---- trace ----

const char* IoName(Io io) {
  switch (io) {
    case Io::ok: return "ok";
    case Io::failed: return "failed";
    case Io::stalled: return "stalled";
    case Io::disconnected: return "disconnected";
  }
  // Reached only for a value outside the four enumerators.
  return "?";
}

std::string TraceJson(const TraceRecord& r) {
  travox::TransferTrace t;
  t.device = r.device;
  // t.kind borrows r.kind's buffer; that holds because r outlives the TransferTraceJson call
  // below.
  t.kind = r.kind.c_str();
  t.deviceToHost = r.deviceToHost;
  t.bRequest = r.setup.bRequest;
  t.wValue = r.setup.wValue;
  t.wIndex = r.setup.wIndex;
  t.ioctlCode = r.setup.ioctlCode;
  t.command = r.command;
  t.length = r.length;
  t.setHead(r.head, r.headLen);
  t.result = IoName(r.result);
  t.actual = r.actual;
  return travox::TransferTraceJson(t);
}

// ---- core services ----

bool DeviceCore::ramWrite(uint32_t addr, const uint8_t* src, uint32_t len) {
  // A write is split at page boundaries. For example, addr 65520 with len 32 copies 16 bytes to
  // the end of page 0, then 16 bytes to the start of page 1.
  while (len > 0) {
    const uint32_t page = addr / kPageSize, off = addr % kPageSize;
    const uint32_t n = std::min(len, kPageSize - off);
    auto it = ram_.find(page);
    if (it == ram_.end()) {
      // The limit counts allocated pages: 256 MiB of 64 KiB pages is 4096, so allocating a 4097th
      // fails. Bytes this call already copied stay written.
      if ((ram_.size() + 1) * kPageSize > kRamLimit) return false;
      it = ram_.emplace(page, std::vector<uint8_t>(kPageSize, 0)).first;
    }
    std::memcpy(it->second.data() + off, src, n);
    src += n, addr += n, len -= n;
  }
  return true;
}

void DeviceCore::ramRead(uint32_t addr, uint8_t* dst, uint32_t len) const {
  while (len > 0) {
    const uint32_t page = addr / kPageSize, off = addr % kPageSize;
    const uint32_t n = std::min(len, kPageSize - off);
    auto it = ram_.find(page);
    if (it == ram_.end()) {
      // A page that was never written reads as zeros and is not allocated.
      std::memset(dst, 0, n);
    } else {
      std::memcpy(dst, it->second.data() + off, n);
    }
    dst += n, addr += n, len -= n;
  }
}

void DeviceCore::queueBulkIn(const uint8_t* src, std::size_t len) {
  // Any RAM window still pending is dropped too, so only one bulk-in source is ever pending.
  clearBulkIn();
  bulkIn_.assign(src, src + len);
}

uint32_t DeviceCore::takeBulkIn(uint8_t* dst, uint32_t len) {
  // A RAM window opened by sendFromRam is served first, straight from device RAM; the queued
  // vector is used only when no window bytes remain.
  if (inLeft_ > 0) {
    const uint32_t n = std::min(len, inLeft_);
    ramRead(inAddr_, dst, n);
    inAddr_ += n, inLeft_ -= n;
    return n;
  }
  // The count is capped by the bytes not yet sent; an exhausted queue gives 0.
  const auto n = static_cast<uint32_t>(std::min<std::size_t>(len, bulkIn_.size() - inHead_));
  if (n > 0) std::memcpy(dst, bulkIn_.data() + inHead_, n);
  inHead_ += n;
  return n;
}

// A register that was never set reads 0.
uint8_t DeviceCore::reg(uint16_t addr) const {
  auto it = regs_.find(addr);
  return it == regs_.end() ? 0 : it->second;
}

// ---- the link part of the firmware ----

namespace {

// Offsets of the words of the bulk announcements.
constexpr uint32_t kWord0 = 0, kWord1 = 4, kBlockSize = 8;
// Largest device-memory window one announcement may open.
constexpr uint32_t kMaxWindow = 64u << 20;
// Upload header: a 512-byte block whose word at offset 20 is the file size.
constexpr uint32_t kUploadBlock = 512, kUploadSizeOffset = 20;

class LinkHandler final : public CommandHandler {
 public:
  // Request 0 bypasses the command table. A register read returns the value in the first byte,
  // padded with zeros to the requested length; a write stores the low byte of wValue.
  bool control(DeviceCore& core, int cmd, const Setup& s, uint8_t* data, uint32_t* actual, Io* io) override {
    *actual = 0;
    *io = Io::ok;
    if (s.bRequest == 0) {  // register access: wIndex is the address
      if (s.deviceToHost) {
        if (s.length > 0) {
          std::memset(data, 0, s.length);
          data[0] = core.reg(s.wIndex);
          *actual = s.length;
        }
      } else {
        core.setReg(s.wIndex, static_cast<uint8_t>(s.wValue));
      }
      return true;
    }
    switch (static_cast<Cmd>(cmd)) {
      case Cmd::Check_FW_Idle:
        // fail() still returns true, so the command counts as taken and no later zero-filling
        // fallback applies.
        if (!s.deviceToHost || s.length == 0) return fail(io);
        std::memset(data, 0, s.length);
        // Each poll consumes one of the busy polls set by the busy fault.
        data[0] = core.takeBusyPoll() ? 1 : 0;
        *actual = s.length;
        return true;
      case Cmd::KIV_BulkIn: {
        if (s.deviceToHost || s.length < kBlockSize) return fail(io);
        // KIV_BulkIn carries the count in word 0 and the address in word 1; windows above
        // kMaxWindow are refused.
        const uint32_t count = kiv::LoadLe32(data + kWord0), addr = kiv::LoadLe32(data + kWord1);
        if (count > kMaxWindow) return fail(io);
        core.sendFromRam(addr, count);
        *actual = s.length;
        return true;
      }
      case Cmd::KIV_BulkOut:
      case Cmd::BulkDnload: {
        if (s.deviceToHost || s.length < kBlockSize) return fail(io);
        const bool countFirst = static_cast<Cmd>(cmd) == Cmd::KIV_BulkOut;
        const uint32_t w0 = kiv::LoadLe32(data + kWord0), w1 = kiv::LoadLe32(data + kWord1);
        // The two commands use opposite word orders. KIV_BulkOut {count=4096, addr=0x1000} and
        // BulkDnload {addr=0x1000, count=4096} open the same window.
        const uint32_t count = countFirst ? w0 : w1, addr = countFirst ? w1 : w0;
        if (count > kMaxWindow) return fail(io);
        core.expectBulkOut(addr, count);
        *actual = s.length;
        return true;
      }
      case Cmd::ResUploadToPC: {
        if (s.deviceToHost) return fail(io);
        // The path is the data stage up to its first NUL.
        std::string path(reinterpret_cast<const char*>(data), s.length);
        path.erase(std::find(path.begin(), path.end(), '\0'), path.end());
        std::vector<uint8_t> out(kUploadBlock, 0);
        auto it = core.files().find(path);
        const std::vector<uint8_t> empty;
        const std::vector<uint8_t>& file = it == core.files().end() ? empty : it->second;
        kiv::StoreLe32(out.data() + kUploadSizeOffset, static_cast<uint32_t>(file.size()));
        out.insert(out.end(), file.begin(), file.end());
        // This rounds up to whole 512-byte blocks. A 1000-byte file gives 512 + 1000 = 1512 bytes,
        // padded to 1536, with 1000 at offset 20. An unknown path gives one header block with size
        // 0.
        out.resize((out.size() + kUploadBlock - 1) / kUploadBlock * kUploadBlock, 0);
        core.queueBulkIn(out.data(), out.size());
        *actual = s.length;
        return true;
      }
      default:
        // Returning false lets other handlers, then the fallback in SimDevice::control, answer the
        // command.
        return false;
    }
  }

 private:
  static bool fail(Io* io) {
    *io = Io::failed;
    return true;
  }
};

}  // namespace

// ---- the device ----

SimDevice::SimDevice(std::shared_ptr<const Family> family, std::string name)
    : DeviceCore(std::move(family)), name_(std::move(name)) {
  // This is the first entry, and addHandler inserts at the front, so every handler added later is
  // asked before the link handler.
  handlers_.push_back(std::make_unique<LinkHandler>());
  // Power-on register state: idle camera mode.
  setReg(family_->reg(travox::Reg::reg_CamMode), static_cast<uint8_t>(family_->reg(travox::Reg::CamMode_Idle)));
}

void SimDevice::addHandler(std::unique_ptr<CommandHandler> h) {
  std::lock_guard<std::mutex> lock(mu_);
  // Inserting at the front makes the newest handler the first one consulted.
  handlers_.insert(handlers_.begin(), std::move(h));
}

void SimDevice::withCore(const std::function<void(DeviceCore&)>& fn) {
  std::lock_guard<std::mutex> lock(mu_);
  // fn runs under mu_; calling a public SimDevice method from it would lock the non-recursive
  // mutex a second time.
  fn(*this);
}

SimDevice::Step SimDevice::nextStep(bool isControl) {
  // Every transfer that gets this far is counted, faulted or not. The checks below set priority:
  // if disconnectAt_ and stallAt_ both equal 5, transfer 5 disconnects.
  ++transfers_;
  const uint64_t nth = isControl ? ++controls_ : ++bulks_;
  if (disconnectAt_ != 0 && transfers_ == disconnectAt_) return Step::disconnect;
  if (stallAt_ != 0 && transfers_ == stallAt_) return Step::stall;
  if (isControl && failControlAt_ != 0 && nth == failControlAt_) return Step::fail;
  if (!isControl && failBulkAt_ != 0 && nth == failBulkAt_) return Step::fail;
  if (!isControl && shortAt_ != 0 && nth == shortAt_) return Step::shortMove;
  if (!isControl && corruptAt_ != 0 && nth == corruptAt_) return Step::corrupt;
  if (!isControl && haltAt_ != 0 && nth == haltAt_) return Step::halt;
  return Step::normal;
}

Io SimDevice::finish(TraceRecord& rec, Io io, std::function<void()>* leave) {
  rec.result = io;
  // present_ turns false once, so onDisconnect_ is handed out only on the first disconnect; it is
  // copied so it can run unlocked.
  if (io == Io::disconnected && present_) {
    present_ = false;
    *leave = onDisconnect_;
  }
  // The trace callback runs with the device locked.
  if (trace_) trace_(rec);
  return io;
}

// What a scripted fault makes of a transfer; ok when it leaves the transfer alone.
Io SimDevice::FaultOutcome(Step step) {
  switch (step) {
    case Step::disconnect: return Io::disconnected;
    case Step::stall: return Io::stalled;
    case Step::fail: return Io::failed;
    // halt answers like fail; transfer() additionally latches the endpoint's halt flag.
    case Step::halt: return Io::failed;  // a STALL handshake
    default: return Io::ok;
  }
}

// One transfer with the device locked: a device that has left and a halted endpoint
// answer at once, a scripted fault overrides the transfer, and otherwise move(step)
// moves the data and says how it went. The removal a fault causes is announced once
// the device is unlocked. halted is the endpoint's halt flag, nullptr for control.
template <typename Move>
Io SimDevice::transfer(TraceRecord& rec, bool* halted, Move&& move) {
  rec.device = name_;
  std::function<void()> leave;
  Io io;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A device that has left answers disconnected without counting the transfer, so no fault
    // counter advances.
    if (!present_) {
      io = finish(rec, Io::disconnected, &leave);
    } else if (halted != nullptr && *halted) {
      // A halted endpoint fails every transfer, uncounted, until clearHalt.
      io = finish(rec, Io::failed, &leave);  // STALL until cleared
    } else {
      const Step step = nextStep(halted == nullptr);
      const Io forced = FaultOutcome(step);
      // *halted is known to be false here, so this latches it only for Step::halt, and only on
      // bulk transfers.
      if (forced != Io::ok && halted != nullptr) *halted = step == Step::halt;
      io = finish(rec, forced != Io::ok ? forced : move(step), &leave);
    }
  }
  // The callback runs after the lock is released, so it may call back into this device.
  if (leave) leave();
  return io;
}

Io SimDevice::control(const Setup& setup, uint8_t* data, uint32_t* actual) {
  *actual = 0;
  // A request without data stage may come without a buffer: the handlers get one.
  uint8_t none[1] = {};
  if (data == nullptr) {
    // A data stage without a buffer fails at once, untraced and uncounted.
    if (setup.length > 0) return Io::failed;
    data = none;
  }
  TraceRecord rec;
  rec.kind = "control";
  rec.deviceToHost = setup.deviceToHost;
  rec.setup = setup;
  rec.length = setup.length;
  // cmd is -1 for a request the family's table does not know.
  const int cmd = family_->commandAt(setup.bRequest, setup.wIndex);
  rec.command = travox::ControlCommandName(family_->tables, setup.bRequest, setup.wIndex);
  if (!setup.deviceToHost && setup.length > 0) rec.setHead(data, setup.length);
  return transfer(rec, nullptr, [&](Step) {
    // A command of the family that no part of the firmware takes is accepted and
    // answers zeros; a request the family does not know is stalled.
    Io io = Io::ok;
    bool taken = false;
    for (auto& h : handlers_) {
      // The first handler that returns true wins, and its io stands.
      if ((taken = h->control(*this, cmd, setup, data, actual, &io))) break;
    }
    if (!taken) {
      // A known command that no handler takes answers ok with setup.length zero bytes; an unknown
      // one fails with actual 0.
      io = cmd >= 0 ? Io::ok : Io::failed;
      if (cmd >= 0 && setup.deviceToHost) std::memset(data, 0, setup.length);
      *actual = cmd >= 0 ? setup.length : 0;
    }
    // For device-to-host transfers, the trace head is taken only from data that was actually
    // returned ok.
    if (io == Io::ok && setup.deviceToHost) rec.setHead(data, *actual);
    rec.actual = *actual;
    return io;
  });
}

Io SimDevice::bulkIn(uint8_t* buf, uint32_t len, uint32_t* actual) {
  *actual = 0;
  TraceRecord rec;
  rec.kind = "bulk-in";
  rec.deviceToHost = true;
  rec.length = len;
  return transfer(rec, &haltedIn_, [&](Step step) {
    // With no bytes pending, a nonzero read stalls; a zero-length read goes on and answers ok with
    // 0 bytes.
    if (len > 0 && bulkInPending() == 0) return Io::stalled;  // nothing to send: the host waits in vain
    // A short step asks for half: len 64 takes at most 32 bytes.
    const uint32_t n = takeBulkIn(buf, step == Step::shortMove ? len / 2 : len);
    // The corrupt step changes the middle byte moved: for n = 64 that is buf[32].
    if (step == Step::corrupt && n > 0) buf[n / 2] ^= 0x5A;
    *actual = n;
    rec.actual = n;
    rec.setHead(buf, n);
    return Io::ok;
  });
}

Io SimDevice::bulkOut(const uint8_t* buf, uint32_t len, uint32_t* actual) {
  *actual = 0;
  TraceRecord rec;
  rec.kind = "bulk-out";
  rec.length = len;
  rec.setHead(buf, len);
  return transfer(rec, &haltedOut_, [&](Step step) {
    // A short step moves half: a 64-byte write reports actual 32, and the rest is ignored.
    const uint32_t n = step == Step::shortMove ? len / 2 : len;
    bool ok = true;
    // Only the bytes the open window still expects go to RAM. With outLeft_ 30 and n 64, 30 go to
    // RAM and 34 go to the handlers.
    const uint32_t inWindow = std::min(n, outLeft_);
    if (inWindow > 0) {
      ok = ramWrite(outAddr_, buf, inWindow);
      outAddr_ += inWindow, outLeft_ -= inWindow;
    }
    if (ok && n > inWindow) {
      bool taken = false;
      for (auto& h : handlers_) {
        if (h->unannouncedOut(*this, buf + inWindow, n - inWindow)) {
          taken = true;
          break;
        }
      }
      if (!taken) unannouncedOut_ += n - inWindow;  // accepted and dropped
    }
    *actual = ok ? n : 0;
    rec.actual = *actual;
    return ok ? Io::ok : Io::failed;
  });
}

void SimDevice::clearHalt(bool in) {
  std::lock_guard<std::mutex> lock(mu_);
  (in ? haltedIn_ : haltedOut_) = false;
}

bool SimDevice::setFault(FaultKind kind, const std::vector<long>& args, std::string* why) {
  std::lock_guard<std::mutex> lock(mu_);
  // needCount turns a relative count into an absolute target. With controls_ 7, fail-control 3
  // sets failControlAt_ to 10, the third control transfer from now.
  auto needCount = [&](uint64_t base, uint64_t* at) {
    if (args.size() != 1 || args[0] < 1) {
      *why = "needs a count of 1 or more";
      return false;
    }
    *at = base + static_cast<uint64_t>(args[0]);
    return true;
  };
  switch (kind) {
    case FaultKind::busy:
      // -1 means forever; takeBusyPoll never counts a negative value down.
      if (args.size() != 1 || args[0] < -1) {
        *why = "busy needs a number of polls, or 'forever'";
        return false;
      }
      // A large count is capped at 2^30 so it fits the int.
      busyPolls_ = static_cast<int>(std::min<long>(args[0], 1 << 30));
      return true;
    case FaultKind::failControl: return needCount(controls_, &failControlAt_);
    case FaultKind::failBulk: return needCount(bulks_, &failBulkAt_);
    case FaultKind::shortBulk: return needCount(bulks_, &shortAt_);
    case FaultKind::corrupt: return needCount(bulks_, &corruptAt_);
    case FaultKind::halt: return needCount(bulks_, &haltAt_);
    case FaultKind::stall: return needCount(transfers_, &stallAt_);
    case FaultKind::disconnect: return needCount(transfers_, &disconnectAt_);
    case FaultKind::unopenable:
      // With no argument, or a nonzero one, the fault is set; 0 undoes it.
      unopenable_ = args.empty() || args[0] != 0;
      return true;
    case FaultKind::held:
      held_ = args.empty() || args[0] != 0;
      return true;
    case FaultKind::link:
      if (args.size() != 2 || args[0] < 0 || args[1] < 0) {
        *why = "link needs MBPS and LATENCY_US (0 for none)";
        return false;
      }
      mbps_ = static_cast<double>(args[0]);
      latencyUs_ = static_cast<uint64_t>(args[1]);
      return true;
    case FaultKind::clear:
      busyPolls_ = 0;
      // Transfer counters and link stats are left as they are, so later counts stay relative to
      // them.
      failControlAt_ = failBulkAt_ = shortAt_ = stallAt_ = disconnectAt_ = corruptAt_ = haltAt_ = 0;
      haltedIn_ = haltedOut_ = false;
      unopenable_ = false;
      held_ = false;
      mbps_ = 0;
      latencyUs_ = 0;
      return true;
  }
  return false;
}

bool SimDevice::openable() const {
  std::lock_guard<std::mutex> lock(mu_);
  // A device that has left is never openable, whatever the unopenable flag says.
  return present_ && !unopenable_;
}

bool SimDevice::heldElsewhere() const {
  std::lock_guard<std::mutex> lock(mu_);
  return held_;
}

uint64_t SimDevice::linkDelayUs(uint32_t len) const {
  std::lock_guard<std::mutex> lock(mu_);
  uint64_t us = latencyUs_;
  // mbps is read as bytes per microsecond. At 10 MB/s, 1000 bytes add 100 us to the latency; with
  // mbps 0 only the latency counts.
  if (mbps_ > 0) us += static_cast<uint64_t>(static_cast<double>(len) / mbps_);  // 1 MB/s = 1 byte/us
  return us;
}

// Stats only accumulate; clear does not reset them.
void SimDevice::countTransfer(uint32_t len, uint64_t linkUs) {
  std::lock_guard<std::mutex> lock(mu_);
  ++stats_.transfers;
  stats_.bytes += len;
  stats_.linkUs += linkUs;
}

SimDevice::LinkStats SimDevice::linkStats() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stats_;
}

void SimDevice::setOnDisconnect(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  onDisconnect_ = std::move(fn);
}

void SimDevice::setTrace(std::function<void(const TraceRecord&)> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  trace_ = std::move(fn);
}

bool SimDevice::present() const {
  std::lock_guard<std::mutex> lock(mu_);
  return present_;
}

bool SimDevice::takeLeaveRequest() {
  std::lock_guard<std::mutex> lock(mu_);
  // This reads and resets the flag, so one requestLeave yields true once.
  const bool leave = leaveRequested_;
  leaveRequested_ = false;
  return leave;
}

void SimDevice::markRemoved() {
  std::lock_guard<std::mutex> lock(mu_);
  // Unlike a disconnect fault, this does not hand out onDisconnect_.
  present_ = false;
}

bool ParseFaultKind(const std::string& t, FaultKind* kind) {
  // Names must match exactly; "short" maps to shortBulk.
  static const std::pair<const char*, FaultKind> kKinds[] = {
      {"busy", FaultKind::busy},           {"fail-control", FaultKind::failControl},
      {"fail-bulk", FaultKind::failBulk},  {"short", FaultKind::shortBulk},
      {"stall", FaultKind::stall},         {"disconnect", FaultKind::disconnect},
      {"unopenable", FaultKind::unopenable}, {"link", FaultKind::link},
      {"held", FaultKind::held},
      {"corrupt", FaultKind::corrupt},     {"halt", FaultKind::halt},
      {"clear", FaultKind::clear},
  };
  for (const auto& [name, k] : kKinds) {
    if (t == name) {
      *kind = k;
      return true;
    }
  }
  return false;
}

const char* FaultUsage() {
  return "fault kinds:\n"
         "  busy N|forever      the next N idle checks answer busy (or all of them)\n"
         "  fail-control N      the Nth control transfer from now fails\n"
         "  fail-bulk N         the Nth bulk transfer from now fails\n"
         "  short N             the Nth bulk transfer from now moves half its bytes\n"
         "  stall N             the Nth transfer from now gets no answer\n"
         "  halt N              the Nth bulk transfer from now gets a STALL handshake, and its\n"
         "                      endpoint stays halted until the host clears the halt\n"
         "  disconnect K        the device leaves the bus during transfer K from now\n"
         "  unopenable [0|1]    the device cannot be opened, and its open pipes end (0 undoes it)\n"
         "  held [0|1]          another process holds the device: claims and pipes of every\n"
         "                      client are refused as in use, and those open end (0 undoes it)\n"
         "  link MBPS LATENCY_US  link model: bandwidth (0 unlimited) and per-transfer latency\n"
         "  corrupt N           the Nth bulk-in transfer from now delivers one byte changed\n"
         "  clear               removes every fault\n";
}

std::unique_ptr<Device> MakeDevice(const std::string& familyIni, const std::string& name) {
  auto family = LoadFamily(familyIni);
  if (!family) return nullptr;
  // The family id is the IC_ID setting, cut to 16 bits.
  const auto familyId = static_cast<uint16_t>(family->tables.settings[static_cast<int>(travox::Setting::IC_ID)]);
  auto dev = std::make_unique<SimDevice>(std::move(family), name);
  // The firmware gets a fresh Unit and, being added last, is consulted before the link handler.
  dev->addHandler(MakeFirmware(std::make_shared<Unit>(), familyId));
  return dev;
}

}  // namespace kivsim
