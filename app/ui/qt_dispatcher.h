// The dispatcher of the desktop program: work runs on the Qt event loop of the
// thread that built it (the UI thread). post() queues and returns; send() from
// another thread blocks, like a blocking-queued call, until the UI thread has run
// the work, and from the UI thread runs it at once. Posted and sent work runs in
// the order it was queued.
//
// The queue is the dispatcher's own, under its own lock; Qt only wakes the loop
// (one posted event per batch). A sender also wakes when its receiver is detached
// (the work not run): a device manager torn down on the UI thread while a worker waits in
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

  bool post(Target to, Work work) override;
  bool send(Target to, Work work) override;
  void attach(Target to) override;
  void detach(Target to) override;

  // Runs everything queued now (tests; the event loop does it otherwise).
  void processPending();

 protected:
  bool event(QEvent* e) override;

 private:
  struct Waiter {
    bool done = false;
    bool ran = false;
  };
  struct Entry {
    Target to = nullptr;
    Work work;
    std::shared_ptr<Waiter> waiter;  // set for sent work
  };
  bool onOwnerThread() const;
  void enqueue(Entry entry);  // with mu_ held

  std::mutex mu_;
  std::condition_variable answered_;
  std::set<Target> attached_;  // guarded by mu_
  std::deque<Entry> queue_;    // guarded by mu_
  bool wakePending_ = false;   // guarded by mu_
};

}  // namespace kiv::ui
