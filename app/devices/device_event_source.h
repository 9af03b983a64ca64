// The one owner of the library's device-change hook. Every part of the program
// that follows arrivals and departures (the device manager, the CLI's station)
// subscribes here; the hook is set while anyone subscribes, and each change is
// handed to every subscriber on its own dispatcher's thread, as a DeviceChange.
//
// Thread rule: Subscribe and the end of a Subscription on a subscriber's owner
// thread (the target must be attached to the dispatcher while it subscribes);
// the library calls the hook on its transport's thread, which only posts. The
// handler runs on the subscriber's dispatcher thread, never after the
// subscription has ended and its target been detached.
#pragma once

#include <cstdint>
#include <functional>

#include "app/devices/dispatcher.h"
#include "app/devices/events.h"

namespace kiv {

class DeviceEventSource {
 public:
  using Handler = std::function<void(const DeviceChange& change)>;

  // Ends the subscription when it goes; the hook is cleared with the last one.
  class Subscription {
   public:
    Subscription() = default;
    explicit Subscription(uint64_t id) : id_(id) {}
    ~Subscription() { reset(); }
    Subscription(Subscription&& o) noexcept : id_(o.id_) { o.id_ = 0; }
    Subscription& operator=(Subscription&& o) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    void reset();
    bool active() const { return id_ != 0; }

   private:
    uint64_t id_ = 0;
  };

  // Changes reach handler through dispatcher, addressed to target.
  static Subscription Subscribe(Dispatcher& dispatcher, Target target, Handler handler);
  // Subscriptions now (tests).
  static std::size_t SubscriberCount();
};

}  // namespace kiv
