// kivsim's server: a bus of up to 25 simulated devices served over a Unix socket or
// TCP (protocol in wire/sim_protocol.h, endpoints in wire/sim_endpoint.h).
//
// Thread rule: one thread runs run(); every connection has a thread of its own;
// stop() may be called from any thread. The device list is guarded by mu_.
#pragma once

#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include <map>

#include "sim/firmware.h"
#include "sim/sim_device.h"
#include "wire/sim_endpoint.h"

namespace kivsim {

inline constexpr std::size_t kMaxDevices = 25;

class Server {
 public:
  Server(std::shared_ptr<const Family> family, travox::simwire::Endpoint where, std::string stateDir);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; false with a reason.
  bool listen(std::string* why);
  // Where it listens once listen() has succeeded (a TCP port 0 replaced by the one chosen).
  const travox::simwire::Endpoint& where() const { return where_; }
  // Accepts connections until stop(); returns once every connection has ended.
  void run();
  void stop();

  // Device management (also reached through the admin op).
  bool plug(std::string name, std::string* text);  // text: "INDEX NAME PATH" or the reason
  bool unplug(const std::string& which, std::string* text);
  std::string list();
  // One line per device: "INDEX NAME transfers N bytes N link-us N".
  std::string stats();
  // Devices named in the state folder, plugged again at start.
  void restoreState();
  // Settings of devices plugged from now on whose unit is new.
  void setDefaults(const UnitConfig& c) { defaults_ = c; }
  // One setting of a plugged device's unit (see ConfigUsage).
  bool set(const std::string& which, const std::string& key, long value, std::string* text);
  // Writes every unit to the state folder.
  void saveUnits();

 private:
  struct Conn {
    int fd = -1;
    pid_t pid = 0;  // the client process (its claims cover all its connections)
    std::thread thread;
    std::shared_ptr<SimDevice> bound;  // the device of an opened pipe; written by the connection's thread under connMu_
    std::atomic<bool> done{false};
  };
  void serve(Conn* c);
  void handleAdmin(Conn* c, const std::string& line, const uint8_t* blob, uint32_t blobLen);
  bool admin(const std::string& line, const uint8_t* blob, uint32_t blobLen, std::string* text);
  std::shared_ptr<SimDevice> find(const std::string& which);  // index or name; mu_ held
  std::shared_ptr<SimDevice> byPath(const std::string& path);
  void remove(const std::shared_ptr<SimDevice>& dev);
  void broadcastEvent(bool arrived, const std::string& path);
  void broadcastTrace(const std::string& line);
  void saveState();  // mu_ held
  void linkWait(const std::shared_ptr<SimDevice>& dev, uint32_t len);
  void reap(bool all);
  std::shared_ptr<Unit> unitFor(const std::string& name);  // mu_ held
  void saveUnit(const std::string& name, const std::shared_ptr<Unit>& unit);
  void resetLater(const std::shared_ptr<SimDevice>& dev);

  std::shared_ptr<const Family> family_;
  travox::simwire::Endpoint where_;
  std::string stateDir_;
  int listenFd_ = -1;
  std::atomic<bool> stopping_{false};

  std::mutex mu_;  // devices_, conns_' bound pointers, nextName_
  std::condition_variable presence_;  // notified when a device leaves
  std::vector<std::shared_ptr<SimDevice>> devices_;
  unsigned nextName_ = 1;
  UnitConfig defaults_;
  std::map<std::string, std::shared_ptr<Unit>> units_;  // by device name; outlive unplugs
  std::vector<std::thread> resets_;                     // devices coming back after a reset

  std::mutex linkMu_;                               // linkDebtUs_
  std::map<const SimDevice*, int64_t> linkDebtUs_;  // wire time owed per device

  std::mutex connMu_;  // conns_, claims_
  std::list<Conn> conns_;
  // The connection by which a process holds a device; other processes cannot open it.
  std::map<const SimDevice*, Conn*> claims_;
  const Conn* holder(const SimDevice* d) const;  // the live claim on d, or null; connMu_ held
  bool heldByOther(const SimDevice* d, const Conn* c) const;  // connMu_ held

  std::mutex subMu_;  // eventFds_, traceFds_
  std::vector<int> eventFds_, traceFds_;
  std::atomic<int> tracers_{0};  // traceFds_.size(), read without the lock
};

}  // namespace kivsim
