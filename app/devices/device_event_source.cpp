#include "app/devices/device_event_source.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "travox.h"

namespace kiv {
namespace {

struct Subscriber {
  uint64_t id;
  Dispatcher* dispatcher;
  Target target;
  std::shared_ptr<DeviceEventSource::Handler> handler;
};

// The registry outlives every subscriber: the link may still be inside a hook call
// after the hook was cleared. Its lock is never held while the hook is set or
// cleared (the link may wait there for a hook call that waits for the lock);
// hookMu orders the settings among themselves.
struct Registry {
  std::mutex mu;
  std::vector<Subscriber> subscribers;  // guarded by mu
  uint64_t nextId = 1;                  // guarded by mu
  std::mutex hookMu;
  bool hookSet = false;                 // guarded by hookMu
};

Registry& TheRegistry() {
  static Registry* registry = new Registry;  // lives until the process ends
  return *registry;
}

void OnDeviceChange(int arrived, const char* interfacePath, void*) {
  if (!interfacePath) return;
  const DeviceChange change =
      arrived ? DeviceChange{Arrived{interfacePath}} : DeviceChange{Left{interfacePath}};
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  for (const Subscriber& s : r.subscribers) {
    s.dispatcher->post(s.target, [handler = s.handler, change] { (*handler)(change); });
  }
}

// Sets the hook when someone subscribes, clears it when no one does.
void UpdateHook() {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> hook(r.hookMu);
  bool wanted;
  {
    std::lock_guard<std::mutex> lock(r.mu);
    wanted = !r.subscribers.empty();
  }
  if (wanted == r.hookSet) return;
  Sys_SetDeviceChangeHook(wanted ? &OnDeviceChange : nullptr, nullptr);
  r.hookSet = wanted;
}

}  // namespace

DeviceEventSource::Subscription& DeviceEventSource::Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    reset();
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void DeviceEventSource::Subscription::reset() {
  if (id_ == 0) return;
  Registry& r = TheRegistry();
  {
    std::lock_guard<std::mutex> lock(r.mu);
    std::erase_if(r.subscribers, [&](const Subscriber& s) { return s.id == id_; });
  }
  id_ = 0;
  UpdateHook();
}

DeviceEventSource::Subscription DeviceEventSource::Subscribe(Dispatcher& dispatcher, Target target,
                                                             Handler handler) {
  Registry& r = TheRegistry();
  uint64_t id;
  {
    std::lock_guard<std::mutex> lock(r.mu);
    id = r.nextId++;
    r.subscribers.push_back({id, &dispatcher, target, std::make_shared<Handler>(std::move(handler))});
  }
  UpdateHook();
  return Subscription(id);
}

std::size_t DeviceEventSource::SubscriberCount() {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  return r.subscribers.size();
}

}  // namespace kiv
