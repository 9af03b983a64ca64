// The dispatcher of the desktop program: messages are delivered on the Qt event
// loop of the thread that built it (the UI thread). post() queues and returns;
// send() from another thread blocks, like a blocking-queued call, until the UI
// thread has handled the message, and from the UI thread calls the receiver at
// once. Posted and sent messages are delivered in the order they were queued.
//
// The queue is the dispatcher's own, under its own lock; Qt only wakes the loop
// (one posted event per batch). A sender also wakes when its receiver is detached
// (with 0): a device manager torn down on the UI thread while a worker waits in
// send() must not deadlock on that worker.
//
// Thread rule: post() and send() from any thread; attach(), detach() and the
// receivers on the UI thread.
#pragma once

#include <QObject>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "app/devices/dispatcher.h"

namespace kiv::ui {

class QtDispatcher final : public QObject, public Dispatcher {
 public:
  explicit QtDispatcher(QObject* parent = nullptr);
  ~QtDispatcher() override;

  bool post(Receiver* to, Message msg) override;
  int64_t send(Receiver* to, Message msg) override;
  void attach(Receiver* r) override;
  void detach(Receiver* r) override;

  // Handles everything queued now (tests; the event loop does it otherwise).
  void processPending();
  // Called on the UI thread after each message has been handled, with its receiver
  // (the device panel follows the workers' reports this way).
  using Tap = std::function<void(Receiver* to, const Message& msg)>;
  void setTap(Tap tap) { tap_ = std::move(tap); }

 protected:
  bool event(QEvent* e) override;

 private:
  struct Waiter {
    bool done = false;
    int64_t result = 0;
  };
  struct Entry {
    Receiver* to = nullptr;
    Message msg;
    std::shared_ptr<Waiter> waiter;  // set for sent messages
  };
  bool onOwnerThread() const;
  void enqueue(Entry entry);  // with mu_ held

  std::mutex mu_;
  std::condition_variable answered_;
  std::set<Receiver*> attached_;  // guarded by mu_
  std::deque<Entry> queue_;       // guarded by mu_
  bool wakePending_ = false;      // guarded by mu_
  Tap tap_;                       // UI thread only
};

}  // namespace kiv::ui
