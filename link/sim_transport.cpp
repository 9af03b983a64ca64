// The sim transport: kivsim's devices over its Unix socket or TCP (wire/sim_protocol.h).
// Every open pipe has a connection of its own, so pipes of different threads share
// nothing; a closed pipe's connection waits in a pool for the next pipe to open.
// A device is claimed for the process before its first pipe opens, on a connection
// kept open until the device leaves the bus: meanwhile no other process opens it.
// A connection stays bound to the device of its last pipe, and kivsim ends it when
// that device leaves: the pool and the claims let go of a device's connections with
// its removal event, so with no device present only the event connection is open.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "common/clock.h"
#include "common/platform/threads.h"
#include "link/current_transport.h"
#include "link/vendor_table.h"
#include "wire/sim_protocol.h"

namespace travox {
namespace {

using namespace simwire;  // NOLINT

// Largest piece of a bulk transfer carried by one frame.
constexpr uint32_t kPiece = 8u << 20;
// A stalled transfer is waited out in steps of this many ms, watching for removal.
constexpr uint32_t kStallStepMs = 100;
// Longest wait of setHotplug for kivsim to confirm the subscription to its events.
constexpr int kSubscribeWaitS = 10;

// One request and its reply frame on a fresh connection.
bool Ask(const std::string& socket, Writer& w, std::vector<uint8_t>& reply) {
  const int fd = Connect(socket);
  if (fd < 0) return false;
  const bool ok = w.send(fd) && ReadFrame(fd, reply) && !reply.empty() && reply[0] == kReply;
  kiv::platform::CloseSocket(fd);
  return ok;
}

// Whether kivsim has ended a connection: an idle connection has nothing to read
// but the end of its stream.
bool Ended(int fd) {
  return kiv::platform::WaitReadable(fd, 0) != 0;
}

// A connection to kivsim with what it reuses from one transfer to the next, and the
// device and pipe it was last opened for ("" when it is bound to none).
struct Connection {
  explicit Connection(int f) : fd(f) {}
  ~Connection() { kiv::platform::CloseSocket(fd); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  const int fd;
  std::string path, pipe;
  FrameReader frames;
  std::vector<uint8_t> out;
};

// Connections of closed pipes, ready for the next open, each still bound to the
// device and pipe it was opened for: opening that pipe again takes the connection
// as it is, without a round trip. kivsim ends the connections of a device that
// leaves, that another process takes, or that cannot be opened any more, so a
// connection taken here has either ended (and is left) or still stands.
// Thread rule: shared by the transport, its pipes and the hotplug listener; every
// member locks mu_.
class ConnectionPool {
 public:
  // One for path and pipe when there is one (*opened), else any idle one, else null.
  std::unique_ptr<Connection> take(const std::string& path, std::string_view pipe, bool* opened) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = idle_.begin(); it != idle_.end();) {
      if ((*it)->path != path || (*it)->pipe != pipe) {
        ++it;
      } else if (Ended((*it)->fd)) {
        it = idle_.erase(it);
      } else {
        std::unique_ptr<Connection> c = std::move(*it);
        idle_.erase(it);
        *opened = true;
        return c;
      }
    }
    *opened = false;
    if (idle_.empty()) return nullptr;
    std::unique_ptr<Connection> c = std::move(idle_.back());
    idle_.pop_back();
    return c;
  }
  // Checked under the lock: a connection whose device has left either shows its end
  // here, or is in the pool before the removal event drops it.
  void put(std::unique_ptr<Connection> c) {
    std::lock_guard<std::mutex> lock(mu_);
    if (idle_.size() < kMaxIdle && !c->frames.pending() && !Ended(c->fd)) idle_.push_back(std::move(c));
  }
  // The device behind path has left: kivsim has ended its connections.
  void drop(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    std::erase_if(idle_, [&](const std::unique_ptr<Connection>& c) { return c->path == path; });
  }

 private:
  static constexpr std::size_t kMaxIdle = 64;
  std::mutex mu_;
  std::vector<std::unique_ptr<Connection>> idle_;
};

class SimPipe final : public Pipe {
 public:
  SimPipe(std::unique_ptr<Connection> c, std::shared_ptr<ConnectionPool> pool)
      : c_(std::move(c)), fd_(c_->fd), pool_(std::move(pool)) {}
  ~SimPipe() override {
    if (!gone_) pool_->put(std::move(c_));
  }

  IoStatus control(const ControlRequest& req, uint8_t* data, uint32_t timeoutMs) override {
    if (gone_) return IoStatus::disconnected;
    Writer w(kControl, c_->out);
    w.u8(req.bRequest).u16(req.wValue).u16(req.wIndex).u8(req.deviceToHost ? 1 : 0).u16(req.length);
    w.u32(req.ioctlCode).u32(timeoutMs);
    w.blob(data, req.deviceToHost ? 0 : req.length);
    const uint8_t* reply = nullptr;
    uint32_t replyLen = 0;
    if (!w.send(fd_) || !c_->frames.next(fd_, &reply, &replyLen)) return lost();
    Reader r(reply, replyLen);
    if (r.u8() != kReply) return lost();
    const uint8_t io = r.u8();
    r.u32();
    uint32_t n = 0;
    const uint8_t* in = r.blob(&n);
    if (r.failed()) return lost();
    if (io == kIoOk && req.deviceToHost && n > 0) std::memcpy(data, in, std::min<uint32_t>(n, req.length));
    return status(io, timeoutMs);
  }

  IoStatus read(uint8_t* buf, uint32_t len, uint32_t* done, uint32_t timeoutMs) override {
    *done = 0;
    do {
      const uint32_t ask = std::min(len - *done, kPiece);
      uint32_t got = 0;
      const IoStatus st = readPiece(buf + *done, ask, &got, timeoutMs);
      *done += got;
      if (st != IoStatus::ok || got < ask) return st;
    } while (*done < len);
    return IoStatus::ok;
  }

  IoStatus write(const uint8_t* buf, uint32_t len, uint32_t* done, uint32_t timeoutMs) override {
    *done = 0;
    do {
      const uint32_t n = std::min(len - *done, kPiece);
      if (gone_) return IoStatus::disconnected;
      // The request's head and its bytes in one send, the fixed-size answer in one
      // receive: one system call each way per piece, nothing allocated.
      uint8_t head[kBulkOutHead];
      kiv::StoreLe32(head, kBulkOutHead - 4 + n);
      head[4] = kBulkOut;
      kiv::StoreLe32(head + 5, timeoutMs);
      kiv::StoreLe32(head + 9, n);
      kiv::platform::IoBuffer iov[2] = {{head, sizeof head}, {const_cast<uint8_t*>(buf + *done), n}};
      uint8_t reply[kBulkOutReply];
      if (!Writer::WriteAll(fd_, iov, 2) || !ReadAll(fd_, reply, sizeof reply)) return lost();
      if (kiv::LoadLe32(reply) != kBulkOutReply - 4 || reply[4] != kReply) return lost();
      const uint8_t io = reply[5];
      const uint32_t actual = std::min(kiv::LoadLe32(reply + 6), n);
      if (io == kIoOk) *done += actual;
      const IoStatus st = bulkStatus(io, timeoutMs, false);
      if (st != IoStatus::ok || actual < n) return st;
    } while (*done < len);
    return IoStatus::ok;
  }

 private:
  IoStatus readPiece(uint8_t* buf, uint32_t len, uint32_t* got, uint32_t timeoutMs) {
    if (gone_) return IoStatus::disconnected;
    if (!Writer(kBulkIn, c_->out).u32(len).u32(timeoutMs).send(fd_)) return lost();
    // Reply: u32 frame length, op, io, actual, blob length, then the bytes, received
    // straight into buf (header and data usually in one call).
    constexpr std::size_t kHead = 14;
    uint8_t head[kHead];
    std::size_t total = 0, want = kHead;
    uint32_t n = 0;
    while (total < want) {
      kiv::platform::IoBuffer v[2];
      int parts = 0;
      if (total < kHead) {
        v[parts++] = {head + total, kHead - total};
        v[parts++] = {buf, len};
      } else {
        v[parts++] = {buf + (total - kHead), want - total};
      }
      AwaitInput(fd_);
      const long r = kiv::platform::ReceiveBuffers(fd_, v, parts);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return lost();
      const bool hadHead = total >= kHead;
      total += static_cast<std::size_t>(r);
      if (!hadHead && total >= kHead) {
        n = kiv::LoadLe32(head + 10);
        if (head[4] != kReply || n > len || kiv::LoadLe32(head) != kHead - 4 + n) return lost();
        want = kHead + n;
        if (total > want) return lost();
      }
    }
    *got = n;
    return bulkStatus(head[5], timeoutMs, true);
  }

  // A bulk transfer's outcome. A failed one is a STALL handshake: the endpoint may
  // stay halted, so the halt is cleared before the failure is reported, as the
  // USB transport does.
  IoStatus bulkStatus(uint8_t io, uint32_t timeoutMs, bool in) {
    if (io != kIoFailed) return status(io, timeoutMs);
    const uint8_t* reply = nullptr;
    uint32_t replyLen = 0;
    if (!Writer(kClearHalt, c_->out).u8(in ? 1 : 0).send(fd_) || !c_->frames.next(fd_, &reply, &replyLen)) return lost();
    return IoStatus::failed;
  }

  IoStatus status(uint8_t io, uint32_t timeoutMs) {
    switch (io) {
      case kIoOk: return IoStatus::ok;
      case kIoFailed: return IoStatus::failed;
      case kIoStalled: return waitOut(timeoutMs);
      default: return lost();
    }
  }

  // No answer: the host waits out its time-out, unless the device leaves meanwhile
  // (kivsim then ends this connection).
  IoStatus waitOut(uint32_t timeoutMs) {
    for (uint32_t waited = 0; waited < timeoutMs;) {
      const uint32_t step = std::min(kStallStepMs, timeoutMs - waited);
      kiv::SleepMs(step);
      waited += step;
      if (kiv::platform::WaitReadable(fd_, 0) > 0) return lost();  // end of stream: removed
    }
    return IoStatus::timeout;
  }

  IoStatus lost() {
    gone_ = true;
    return IoStatus::disconnected;
  }

  std::unique_ptr<Connection> c_;
  const int fd_;
  std::shared_ptr<ConnectionPool> pool_;
  bool gone_ = false;
};

// The hotplug listener's state, shared with its thread so that the thread may
// outlive the transport (when the transport is replaced from its own callback).
// Thread rule: every member but socket is guarded by mu.
struct EventState {
  explicit EventState(std::string s) : socket(std::move(s)) {}
  const std::string socket;
  std::mutex mu;
  std::condition_variable cv;  // stop, and each ended try to subscribe
  Transport::HotplugFn fn;
  int fd = -1;
  bool stop = false;
  uint64_t tries = 0;  // tries to subscribe that have ended, well or not
};

// Follows kivsim's arrivals and removals; reconnects while kivsim is away. Each try
// to subscribe ends with kivsim's confirmation, or with the connection's failure or
// end (kivsim away, or the transport's end shutting it down): it never waits unbounded.
void Listen(const std::shared_ptr<EventState>& st) {
  std::unique_lock<std::mutex> lock(st->mu);
  while (!st->stop) {
    lock.unlock();
    const int fd = Connect(st->socket);
    lock.lock();
    const bool connected = fd >= 0 && !st->stop;
    if (connected) st->fd = fd;  // from here the transport's end shuts it down
    lock.unlock();
    std::vector<uint8_t> frame;
    const bool subscribed = connected && Writer(kEvents).send(fd) && ReadFrame(fd, frame) && frame.size() >= 2 &&
                            frame[0] == kReply && frame[1] == 0;
    lock.lock();
    ++st->tries;
    st->cv.notify_all();
    if (!subscribed) {
      st->fd = -1;
      if (fd >= 0) kiv::platform::CloseSocket(fd);
      st->cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return st->stop; });
      continue;
    }
    lock.unlock();
    while (ReadFrame(fd, frame)) {
      Reader r(frame);
      if (r.u8() != kEvent) continue;
      const bool arrived = r.u8() != 0;
      const std::string path = r.str();
      if (r.failed()) break;
      Transport::HotplugFn fn;
      {
        std::lock_guard<std::mutex> g(st->mu);
        if (st->stop) break;
        fn = st->fn;
      }
      if (fn) fn(arrived, path);
    }
    lock.lock();
    st->fd = -1;
    kiv::platform::CloseSocket(fd);
  }
}

// The claims this process holds: interface path -> the claim's connection. Shared
// with the hotplug listener, which ends a claim when its device leaves.
// Thread rule: every member locks mu.
struct Claims {
  std::mutex mu;
  std::map<std::string, int> fds;
  ~Claims() {
    for (auto& [path, fd] : fds) kiv::platform::CloseSocket(fd);
  }
  void release(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = fds.find(path);
    if (it == fds.end()) return;
    kiv::platform::CloseSocket(it->second);
    fds.erase(it);
  }
};

class SimTransport final : public Transport {
 public:
  explicit SimTransport(std::string socket)
      : socket_(std::move(socket)), events_(std::make_shared<EventState>(socket_)) {}
  ~SimTransport() override {
    {
      std::lock_guard<std::mutex> lock(events_->mu);
      events_->stop = true;
      if (events_->fd >= 0) kiv::platform::ShutdownSocket(events_->fd);
    }
    events_->cv.notify_all();
    if (!listener_.joinable() || kiv::platform::ReleaseEndedThread(listener_)) return;
    if (listener_.get_id() == std::this_thread::get_id()) {
      listener_.detach();  // replaced from within its own callback: it ends by itself
    } else {
      listener_.join();
    }
  }

  std::vector<std::string> enumerate() override {
    Writer w(kList);
    w.str(InterfaceClassOf(Tables().idNumber));
    std::vector<uint8_t> reply;
    std::vector<std::string> paths;
    if (!Ask(socket_, w, reply)) return paths;
    Reader r(reply);
    r.u8();
    if (r.u8() != 0) return paths;
    const uint32_t n = r.u32();
    for (uint32_t i = 0; i < n && !r.failed(); ++i) paths.push_back(r.str());
    if (r.failed()) paths.clear();
    return paths;
  }

  bool probe(const std::string& path) override {
    Writer w(kProbe);
    w.str(path);
    std::vector<uint8_t> reply;
    return Ask(socket_, w, reply) && reply.size() >= 2 && reply[1] == 0;
  }

  Claim claim(const std::string& path) override { return claimDevice(path, false); }

  // afresh: kivsim said the device is held by no one, so a claim kept here belongs to
  // a device that has left since (kivsim ends the claim's connection then).
  Claim claimDevice(const std::string& path, bool afresh) {
    std::lock_guard<std::mutex> lock(claims_->mu);
    auto& held = claims_->fds;
    // Claims of devices that have left end here (their connections are at their end).
    for (auto it = held.begin(); it != held.end();) {
      if ((afresh && it->first == path) || kiv::platform::WaitReadable(it->second, 0) != 0) {
        kiv::platform::CloseSocket(it->second);
        it = held.erase(it);
      } else {
        ++it;
      }
    }
    if (held.count(path) != 0) return Claim::held;
    const int fd = Connect(socket_);
    if (fd < 0) return Claim::absent;
    std::vector<uint8_t> reply;
    if (!Writer(kClaim).str(path).send(fd) || !ReadFrame(fd, reply) || reply.size() < 2 || reply[1] != 0) {
      kiv::platform::CloseSocket(fd);
      return reply.size() >= 2 && reply[1] == kInUse ? Claim::inUse : Claim::absent;
    }
    held.emplace(path, fd);
    return Claim::held;
  }

  std::unique_ptr<Pipe> openPipe(const std::string& path, std::string_view pipeName) override {
    for (;;) {
      bool opened = false;
      std::unique_ptr<Connection> c = pool_->take(path, pipeName, &opened);
      if (opened) return std::make_unique<SimPipe>(std::move(c), pool_);
      const bool fresh = c == nullptr;
      if (fresh) {
        const int fd = Connect(socket_);
        if (fd < 0) return nullptr;
        c = std::make_unique<Connection>(fd);
      }
      uint8_t status = 0;
      if (!open(*c, path, pipeName, &status)) {
        if (fresh) return nullptr;
        continue;  // a pooled connection kivsim has ended (its device left): try another
      }
      // The device's first pipe in this process (or since it came back): hold it first.
      if (status == kUnclaimed &&
          (claimDevice(path, true) != Claim::held || !open(*c, path, pipeName, &status))) {
        status = kUnclaimed;
      }
      // Bound to no device otherwise: not pooled, since no removal would ever end it.
      if (status != 0) return nullptr;
      c->path = path;
      c->pipe = pipeName;
      return std::make_unique<SimPipe>(std::move(c), pool_);
    }
  }

  void setHotplug(HotplugFn fn) override {
    std::unique_lock<std::mutex> lock(events_->mu);
    // A device that leaves takes its claim and its idle connections with it.
    events_->fn = [claims = claims_, pool = pool_, fn = std::move(fn)](bool arrived, const std::string& path) {
      if (!arrived) {
        claims->release(path);
        pool->drop(path);
      }
      if (fn) fn(arrived, path);
    };
    if (listener_.joinable()) return;
    listener_ = std::thread([st = events_] { Listen(st); });
    // As with USB, what arrives after this returns is news that reaches fn: wait for
    // kivsim to confirm the subscription, or for the try to fail (with kivsim away
    // there is no arrival to miss). The bound only guards against a kivsim that
    // accepts and never answers.
    events_->cv.wait_for(lock, std::chrono::seconds(kSubscribeWaitS), [&] { return events_->tries > 0; });
  }

 private:
  // Opens pipeName of path on connection c; false when the connection has ended.
  static bool open(Connection& c, const std::string& path, std::string_view pipeName, uint8_t* status) {
    c.path.clear();
    c.pipe.clear();
    const uint8_t* reply = nullptr;
    uint32_t len = 0;
    if (!Writer(kOpen, c.out).str(path).str(pipeName).send(c.fd) || !c.frames.next(c.fd, &reply, &len) || len < 2)
      return false;
    *status = reply[1];
    return true;
  }

  const std::string socket_;
  const std::shared_ptr<ConnectionPool> pool_ = std::make_shared<ConnectionPool>();
  const std::shared_ptr<EventState> events_;
  std::thread listener_;  // started by the first setHotplug; guarded by events_->mu
  const std::shared_ptr<Claims> claims_ = std::make_shared<Claims>();
};

}  // namespace

std::unique_ptr<Transport> MakeSimTransport(const std::string& socketPath) {
  return std::make_unique<SimTransport>(socketPath);
}

}  // namespace travox
