#include "sim/server.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include "common/platform/host.h"
#include "common/platform/socket.h"
#include "wire/sim_protocol.h"

namespace kivsim {

using namespace travox::simwire;  // NOLINT

namespace {

uint8_t WireIo(Io io) {
  switch (io) {
    case Io::ok: return kIoOk;
    case Io::failed: return kIoFailed;
    case Io::stalled: return kIoStalled;
    case Io::disconnected: return kIoDisconnected;
  }
  return kIoFailed;
}

// The state folder, when it is missing (its parent must exist).
void MakeFolder(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directory(path, ec);
}

bool ParseLong(const std::string& t, long* v) {
  if (t.empty()) return false;
  char* end = nullptr;
  errno = 0;
  *v = std::strtol(t.c_str(), &end, 10);
  return errno == 0 && *end == '\0';
}

}  // namespace

Server::Server(std::shared_ptr<const Family> family, Endpoint where, std::string stateDir)
    : family_(std::move(family)), where_(std::move(where)), stateDir_(std::move(stateDir)) {}

Server::~Server() {
  stop();
  reap(true);
  std::vector<std::thread> resets;
  {
    std::lock_guard<std::mutex> lock(mu_);
    resets.swap(resets_);
  }
  for (auto& t : resets) t.join();
  saveUnits();
  if (listenFd_ >= 0) kiv::platform::CloseSocket(listenFd_);
}

bool Server::listen(std::string* why) {
  listenFd_ = Listen(where_, &where_, why);
  return listenFd_ >= 0;
}

void Server::run() {
  while (!stopping_) {
    const int fd = Accept(listenFd_);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      break;
    }
    if (stopping_) {
      kiv::platform::CloseSocket(fd);
      break;
    }
    // The client process; when it is unknown (pid 0, over TCP but Windows' loopback)
    // its connections count as one process.
    const pid_t pid = kiv::platform::PeerProcess(fd);
    std::lock_guard<std::mutex> lock(connMu_);
    Conn& c = conns_.emplace_back();
    c.fd = fd;
    c.pid = pid;
    c.thread = std::thread([this, &c] { serve(&c); });
    reap(false);
  }
  reap(true);
  if (!where_.tcp) std::remove(where_.path.c_str());
}

void Server::stop() {
  if (stopping_.exchange(true)) return;
  presence_.notify_all();
  if (listenFd_ >= 0) kiv::platform::ShutdownSocket(listenFd_);
  std::lock_guard<std::mutex> lock(connMu_);
  for (Conn& c : conns_) kiv::platform::ShutdownSocket(c.fd);
}

// Joins finished connection threads (all of them when `all`). connMu_ held unless all.
void Server::reap(bool all) {
  if (all) {
    std::list<Conn> ended;
    {
      std::lock_guard<std::mutex> lock(connMu_);
      for (Conn& c : conns_) kiv::platform::ShutdownSocket(c.fd);
      ended.splice(ended.end(), conns_);
    }
    for (Conn& c : ended) {
      if (c.thread.joinable()) c.thread.join();
      kiv::platform::CloseSocket(c.fd);
    }
    return;
  }
  for (auto it = conns_.begin(); it != conns_.end();) {
    if (it->done && &*it != &conns_.back()) {
      it->thread.join();
      kiv::platform::CloseSocket(it->fd);
      it = conns_.erase(it);
    } else {
      ++it;
    }
  }
}

// ---- devices ----

std::shared_ptr<SimDevice> Server::find(const std::string& which) {
  long index;
  if (ParseLong(which, &index)) {
    if (index >= 0 && static_cast<std::size_t>(index) < devices_.size()) return devices_[static_cast<std::size_t>(index)];
    return nullptr;
  }
  for (auto& d : devices_) {
    if (d->name() == which) return d;
  }
  return nullptr;
}

std::shared_ptr<SimDevice> Server::byPath(const std::string& path) {
  // The name sits at a fixed place in the path: only that device's path is built.
  if (path.size() < kNameOffset + kNameLength) return nullptr;
  const std::string_view name = std::string_view(path).substr(kNameOffset, kNameLength);
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& d : devices_) {
    if (d->name() == name) return InterfacePath(*family_, d->name()) == path ? d : nullptr;
  }
  return nullptr;
}

bool Server::plug(std::string name, std::string* text) {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (devices_.size() >= kMaxDevices) {
      *text = "the bus is full (25 devices)";
      return false;
    }
    auto taken = [&](const std::string& n) {
      return std::any_of(devices_.begin(), devices_.end(), [&](auto& d) { return d->name() == n; });
    };
    if (name.empty()) {
      char buf[16];
      do std::snprintf(buf, sizeof buf, "KS%06u", nextName_++ % 1000000u);
      while (taken(buf));
      name = buf;
    } else if (!ValidName(name)) {
      *text = "a device name is 8 characters of letters, digits, '_' or '-'";
      return false;
    } else if (taken(name)) {
      *text = "a device named " + name + " is already plugged in";
      return false;
    }
    auto dev = std::make_shared<SimDevice>(family_, name);
    dev->addHandler(MakeFirmware(unitFor(name),
                                 static_cast<uint16_t>(family_->tables.settings[static_cast<int>(travox::Setting::IC_ID)])));
    std::weak_ptr<SimDevice> weak = dev;
    dev->setOnDisconnect([this, weak] {
      if (auto d = weak.lock()) remove(d);
    });
    dev->setTrace([this](const TraceRecord& r) {
      if (tracers_.load(std::memory_order_relaxed) > 0) broadcastTrace(TraceJson(r));
    });
    devices_.push_back(dev);
    path = InterfacePath(*family_, name);
    *text = std::to_string(devices_.size() - 1) + " " + name + " " + path;
    saveState();
  }
  broadcastEvent(true, path);
  return true;
}

bool Server::unplug(const std::string& which, std::string* text) {
  std::shared_ptr<SimDevice> dev;
  {
    std::lock_guard<std::mutex> lock(mu_);
    dev = find(which);
  }
  if (!dev) {
    *text = "no device " + which;
    return false;
  }
  remove(dev);
  *text = "unplugged " + dev->name();
  return true;
}

void Server::remove(const std::shared_ptr<SimDevice>& dev) {
  std::shared_ptr<Unit> unit;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = std::find(devices_.begin(), devices_.end(), dev);
    if (it == devices_.end()) return;
    devices_.erase(it);
    saveState();
    unit = units_[dev->name()];
  }
  {
    std::lock_guard<std::mutex> lock(linkMu_);
    linkDebtUs_.erase(dev.get());
  }
  saveUnit(dev->name(), unit);
  dev->markRemoved();
  presence_.notify_all();
  {
    // The device's open pipes end at once: their clients read end-of-stream.
    std::lock_guard<std::mutex> lock(connMu_);
    claims_.erase(dev.get());
    for (Conn& c : conns_) {
      if (c.bound == dev) kiv::platform::ShutdownSocket(c.fd);
    }
  }
  broadcastEvent(false, InterfacePath(*family_, dev->name()));
}

std::string Server::list() {
  std::lock_guard<std::mutex> lock(mu_);
  std::string out;
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    out += std::to_string(i) + " " + devices_[i]->name() + " " + InterfacePath(*family_, devices_[i]->name()) + "\n";
  }
  return out;
}

std::string Server::stats() {
  std::lock_guard<std::mutex> lock(mu_);
  std::string out;
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    const SimDevice::LinkStats st = devices_[i]->linkStats();
    out += std::to_string(i) + " " + devices_[i]->name() + " transfers " + std::to_string(st.transfers) + " bytes " +
           std::to_string(st.bytes) + " link-us " + std::to_string(st.linkUs) + "\n";
  }
  return out;
}

void Server::saveState() {
  if (stateDir_.empty()) return;
  MakeFolder(stateDir_);
  std::ofstream f(stateDir_ + "/devices");
  for (auto& d : devices_) f << d->name() << "\n";
}

void Server::restoreState() {
  if (stateDir_.empty()) return;
  std::ifstream f(stateDir_ + "/devices");
  std::string name, text;
  while (std::getline(f, name)) {
    if (!name.empty()) plug(name, &text);
  }
}

std::shared_ptr<Unit> Server::unitFor(const std::string& name) {
  auto& unit = units_[name];
  if (!unit) {
    unit = std::make_shared<Unit>();
    unit->cfg = defaults_;
    if (!stateDir_.empty()) unit->load(stateDir_ + "/" + name + ".nand");
  }
  return unit;
}

void Server::saveUnit(const std::string& name, const std::shared_ptr<Unit>& unit) {
  if (stateDir_.empty() || !unit) return;
  MakeFolder(stateDir_);
  std::lock_guard<std::mutex> lock(unit->mu);
  unit->save(stateDir_ + "/" + name + ".nand");
}

void Server::saveUnits() {
  std::map<std::string, std::shared_ptr<Unit>> units;
  {
    std::lock_guard<std::mutex> lock(mu_);
    units = units_;
  }
  for (auto& [name, unit] : units) saveUnit(name, unit);
}

bool Server::set(const std::string& which, const std::string& key, long value, std::string* text) {
  std::shared_ptr<Unit> unit;
  std::string name;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto dev = find(which);
    if (!dev) return *text = "no device " + which, false;
    name = dev->name();
    unit = units_[name];
  }
  std::lock_guard<std::mutex> lock(unit->mu);
  UnitConfig c = unit->cfg;
  std::string why;
  if (!SetConfigKey(c, key, value, &why)) return *text = why, false;
  unit->cfg = c;
  return *text = key + " set on " + name, true;
}

// A reset: the device leaves the bus now and comes back under the same name.
void Server::resetLater(const std::shared_ptr<SimDevice>& dev) {
  const std::string name = dev->name();
  uint32_t delay;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto unit = units_[name];
    std::lock_guard<std::mutex> ulock(unit->mu);
    delay = unit->cfg.resetDelayMs;
  }
  remove(dev);
  std::lock_guard<std::mutex> lock(mu_);
  resets_.emplace_back([this, name, delay] {
    {
      std::unique_lock<std::mutex> lock(mu_);
      presence_.wait_for(lock, std::chrono::milliseconds(delay), [&] { return stopping_.load(); });
      if (stopping_) return;
    }
    std::string text;
    plug(name, &text);
  });
}

// ---- subscribers ----

void Server::broadcastEvent(bool arrived, const std::string& path) {
  std::lock_guard<std::mutex> lock(subMu_);
  for (auto it = eventFds_.begin(); it != eventFds_.end();) {
    if (Writer(kEvent).u8(arrived ? 1 : 0).str(path).send(*it)) {
      ++it;
    } else {
      kiv::platform::ShutdownSocket(*it);
      it = eventFds_.erase(it);
    }
  }
}

void Server::broadcastTrace(const std::string& line) {
  std::lock_guard<std::mutex> lock(subMu_);
  for (auto it = traceFds_.begin(); it != traceFds_.end();) {
    if (Writer(kTraceLine).blob(line.data(), static_cast<uint32_t>(line.size())).send(*it)) {
      ++it;
    } else {
      kiv::platform::ShutdownSocket(*it);
      it = traceFds_.erase(it);
    }
  }
  tracers_ = static_cast<int>(traceFds_.size());
}

// ---- one connection ----

// The link model: the transfer takes its time on the wire, unless the device leaves.
// The wire time is owed per device and slept off once it reaches kLinkSleepUs, and a
// sleep that overruns is credited to the next transfers: timer slack on many short
// transfers does not slow the modelled link below its rate. The sleep holds no lock
// and goes in slices, each followed by a look at whether the device is still there.
void Server::linkWait(const std::shared_ptr<SimDevice>& dev, uint32_t len) {
  constexpr int64_t kLinkSleepUs = 4000, kMaxCreditUs = 4000, kSliceUs = 20000;
  const uint64_t us = dev->linkDelayUs(len);
  dev->countTransfer(len, us);
  if (us == 0) return;
  int64_t owed;
  {
    std::lock_guard<std::mutex> lock(linkMu_);
    owed = linkDebtUs_[dev.get()] += static_cast<int64_t>(us);
  }
  if (owed < kLinkSleepUs) return;
  using std::chrono::microseconds, std::chrono::steady_clock;
  const auto start = steady_clock::now();
  int64_t slept = 0;
  while (slept < owed && dev->present() && !stopping_) {
    std::this_thread::sleep_for(microseconds(std::min(owed - slept, kSliceUs)));
    slept = std::chrono::duration_cast<microseconds>(steady_clock::now() - start).count();
  }
  // Unplugging forgets the device's debt while we wait: look it up again.
  std::lock_guard<std::mutex> lock(linkMu_);
  auto it = linkDebtUs_.find(dev.get());
  if (it == linkDebtUs_.end() || !dev->present()) return;
  it->second = std::max(it->second - slept, -kMaxCreditUs);
}

void Server::serve(Conn* c) {
  FrameReader frames;
  const uint8_t* frame = nullptr;
  uint32_t frameLen = 0;
  std::vector<uint8_t> buf, reply;  // reused transfer after transfer
  const int fd = c->fd;
  while (frames.next(fd, &frame, &frameLen)) {
    Reader r(frame, frameLen);
    const uint8_t op = r.u8();
    // Only this thread changes c->bound (under connMu_, for the readers elsewhere):
    // it reads it without the lock that every connection would otherwise contend for.
    std::shared_ptr<SimDevice> dev = c->bound;
    bool ok = true;
    switch (op) {
      case kList: {
        const std::string cls = r.str();
        std::vector<std::string> paths;
        {
          std::lock_guard<std::mutex> lock(mu_);
          if (cls == family_->interfaceClass) {
            for (auto& d : devices_) paths.push_back(InterfacePath(*family_, d->name()));
          }
        }
        Writer w(kReply, reply);
        w.u8(0).u32(static_cast<uint32_t>(paths.size()));
        for (auto& p : paths) w.str(p);
        ok = w.send(fd);
        break;
      }
      case kProbe: {
        auto d = byPath(r.str());
        ok = Writer(kReply, reply).u8(d && d->openable() ? 0 : 1).send(fd);
        break;
      }
      case kOpen: {
        auto d = byPath(r.str());
        const std::string pipe = r.str();
        const bool good = d && d->openable() && (pipe == "PIPE00" || pipe == "PIPE01");
        uint8_t status = 1;
        {
          // A connection carries one pipe at a time; opening again rebinds it. Only the
          // process that holds the device opens it.
          std::lock_guard<std::mutex> lock(connMu_);
          const Conn* h = good ? holder(d.get()) : nullptr;
          if (good) status = d->heldElsewhere() ? kInUse : h == nullptr ? kUnclaimed : h->pid != c->pid ? kInUse : 0;
          c->bound = status == 0 ? d : nullptr;
        }
        ok = Writer(kReply, reply).u8(status).send(fd);
        break;
      }
      case kClaim: {
        auto d = byPath(r.str());
        uint8_t status = 1;
        if (d && d->openable()) {
          std::lock_guard<std::mutex> lock(connMu_);
          if (d->heldElsewhere() || heldByOther(d.get(), c)) {
            status = kInUse;
          } else {
            Conn*& holder = claims_[d.get()];
            if (holder == nullptr || holder->done || holder->pid != c->pid) holder = c;
            if (holder == c) c->bound = d;  // ended when the device leaves
            status = 0;
          }
        }
        ok = Writer(kReply, reply).u8(status).send(fd);
        break;
      }
      case kControl: {
        Setup s;
        s.bRequest = r.u8();
        s.wValue = r.u16();
        s.wIndex = r.u16();
        s.deviceToHost = r.u8() != 0;
        s.length = r.u16();
        s.ioctlCode = r.u32();
        r.u32();  // time-out: the client waits it out itself
        uint32_t outLen = 0;
        const uint8_t* out = r.blob(&outLen);
        if (r.failed() || !dev) {
          ok = false;
          break;
        }
        buf.assign(std::max<uint32_t>(1, s.length), 0);  // never a null data pointer
        if (!s.deviceToHost && out != nullptr && s.length > 0) std::memcpy(buf.data(), out, std::min<uint32_t>(outLen, s.length));
        uint32_t actual = 0;
        Io io = dev->control(s, buf.data(), &actual);
        linkWait(dev, s.length);
        if (!dev->present()) io = Io::disconnected;
        const uint32_t back = io == Io::ok && s.deviceToHost ? std::min<uint32_t>(actual, s.length) : 0;
        ok = Writer(kReply, reply).u8(WireIo(io)).u32(actual).blob(buf.data(), back).send(fd);
        if (dev->takeLeaveRequest()) resetLater(dev);
        break;
      }
      case kBulkIn: {
        const uint32_t len = r.u32();
        r.u32();
        if (r.failed() || !dev || len > kMaxFrame - 4096) {
          ok = false;
          break;
        }
        buf.resize(len);
        uint32_t actual = 0;
        Io io = dev->bulkIn(buf.data(), len, &actual);
        linkWait(dev, actual);
        if (!dev->present()) io = Io::disconnected;
        if (io != Io::ok) actual = 0;
        ok = Writer(kReply, reply).u8(WireIo(io)).u32(actual).blobHeader(actual).send(fd, buf.data());
        break;
      }
      case kBulkOut: {
        r.u32();
        uint32_t len = 0;
        const uint8_t* data = r.blob(&len);
        if (r.failed() || !dev) {
          ok = false;
          break;
        }
        uint32_t actual = 0;
        Io io = dev->bulkOut(data, len, &actual);
        linkWait(dev, len);
        if (!dev->present()) io = Io::disconnected;
        uint8_t answer[kBulkOutReply];  // fixed size: built in place, sent in one call
        kiv::StoreLe32(answer, kBulkOutReply - 4);
        answer[4] = kReply;
        answer[5] = WireIo(io);
        kiv::StoreLe32(answer + 6, actual);
        kiv::platform::IoBuffer v{answer, sizeof answer};
        ok = Writer::WriteAll(fd, &v, 1);
        break;
      }
      case kClearHalt: {
        const bool in = r.u8() != 0;
        if (r.failed() || !dev) {
          ok = false;
          break;
        }
        dev->clearHalt(in);
        ok = Writer(kReply, reply).u8(0).send(fd);
        break;
      }
      case kEvents:
      case kTrace: {
        std::lock_guard<std::mutex> lock(subMu_);
        kiv::platform::SetSendTimeout(fd, 2000);  // a subscriber that stops reading is dropped
        (op == kEvents ? eventFds_ : traceFds_).push_back(fd);
        tracers_ = static_cast<int>(traceFds_.size());
        // Sent under subMu_, so before any event: what happens after the subscriber
        // reads this reaches it.
        ok = Writer(kReply, reply).u8(0).send(fd);
        break;
      }
      case kAdmin: {
        const std::string line = r.str();
        uint32_t blobLen = 0;
        const uint8_t* blob = r.blob(&blobLen);
        handleAdmin(c, line, blob, blobLen);
        break;
      }
      default:
        ok = false;
    }
    if (!ok) break;
  }
  {
    std::lock_guard<std::mutex> lock(subMu_);
    std::erase(eventFds_, fd);
    std::erase(traceFds_, fd);
    tracers_ = static_cast<int>(traceFds_.size());
  }
  {
    std::lock_guard<std::mutex> lock(connMu_);
    std::erase_if(claims_, [c](const auto& kv) { return kv.second == c; });  // the claims end with it
  }
  kiv::platform::ShutdownSocket(fd);
  c->done = true;
}

// A claim of an ended process holds nothing: the system gives a device up when its
// holder ends, while the holder's connection may be read to its end only later on a
// busy host.
const Server::Conn* Server::holder(const SimDevice* d) const {
  auto it = claims_.find(d);
  if (it == claims_.end() || it->second->done || kiv::platform::ProcessEnded(it->second->pid)) return nullptr;
  return it->second;
}

bool Server::heldByOther(const SimDevice* d, const Conn* c) const {
  const Conn* h = holder(d);
  return h != nullptr && h->pid != c->pid;
}

void Server::handleAdmin(Conn* c, const std::string& line, const uint8_t* blob, uint32_t blobLen) {
  std::string text;
  const bool good = admin(line, blob, blobLen, &text);
  Writer(kReply).u8(good ? 0 : 1).blob(text.data(), static_cast<uint32_t>(text.size())).send(c->fd);
}

bool Server::admin(const std::string& line, const uint8_t* blob, uint32_t blobLen, std::string* text) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string t; in >> t;) w.push_back(t);
  if (w.empty()) return *text = "empty command", false;
  if (w[0] == "plug") return plug(w.size() > 1 ? w[1] : "", text);
  if (w[0] == "unplug" && w.size() == 2) return unplug(w[1], text);
  if (w[0] == "list") return *text = list(), true;
  if (w[0] == "stats" && w.size() == 1) return *text = stats(), true;
  if (w[0] == "set" && w.size() == 4) {
    long v;
    if (!ParseLong(w[3], &v) && !(w[3].starts_with("0x") && (v = std::strtol(w[3].c_str(), nullptr, 16), true)))
      return *text = "not a number: " + w[3], false;
    return set(w[1], w[2], v, text);
  }
  if (w[0] == "fault" && w.size() >= 3) {
    FaultKind kind;
    if (!ParseFaultKind(w[2], &kind)) return *text = std::string("unknown fault kind\n") + FaultUsage(), false;
    std::vector<long> args;
    for (std::size_t i = 3; i < w.size(); ++i) {
      long v;
      if (w[i] == "forever") {
        v = -1;
      } else if (!ParseLong(w[i], &v)) {
        return *text = "not a number: " + w[i], false;
      }
      args.push_back(v);
    }
    std::shared_ptr<SimDevice> dev;
    {
      std::lock_guard<std::mutex> lock(mu_);
      dev = find(w[1]);
    }
    if (!dev) return *text = "no device " + w[1], false;
    std::string why;
    if (!dev->setFault(kind, args, &why)) return *text = w[2] + ": " + why, false;
    if ((kind == FaultKind::held && dev->heldElsewhere()) || (kind == FaultKind::unopenable && !dev->openable())) {
      // The other process has the device now, or nobody can open it: the claim of
      // whoever held it and the pipes open on it end (a client opens a pipe again
      // and is refused).
      std::lock_guard<std::mutex> lock(connMu_);
      for (Conn& other : conns_) {
        if (other.bound == dev) kiv::platform::ShutdownSocket(other.fd);
      }
    }
    return *text = "fault set on " + dev->name(), true;
  }
  if (w[0] == "file" && w.size() == 3) {
    std::shared_ptr<SimDevice> dev;
    {
      std::lock_guard<std::mutex> lock(mu_);
      dev = find(w[1]);
    }
    if (!dev) return *text = "no device " + w[1], false;
    std::vector<uint8_t> content(blob, blob + blobLen);
    dev->withCore([&](DeviceCore& core) { core.files()[w[2]] = std::move(content); });
    return *text = "stored " + w[2] + " on " + dev->name(), true;
  }
  return *text = "unknown command: " + line, false;
}

}  // namespace kivsim
