// Moving work between threads without a UI toolkit: a dispatcher runs work on the
// thread that owns the front end. Work is addressed to a target (the object the
// work touches); it runs only while that target is attached, so an object that
// goes away detaches first and no work queued for it runs afterwards. post()
// queues and returns at once; send() waits until the work has run. Work runs in
// the order it was queued, posted and sent alike, so the events of one worker
// arrive in the order it made them.
//
// Thread rule: post() and send() may be called from any thread. attach(), detach()
// and the loop functions belong to the owner thread. Work only ever runs on the
// owner thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace kiv {

// What work is addressed to: the address of an object on the owner thread.
using Target = const void*;
using Work = std::function<void()>;

class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  // Queues work for to; false (the work is dropped) when to is not attached.
  virtual bool post(Target to, Work work) = 0;
  // Runs work for to on the owner thread and returns once it has run: at once on
  // the owner thread, elsewhere when the owner's loop reaches it. False when the
  // work did not run (to not attached, or detached while the caller waited).
  virtual bool send(Target to, Work work) = 0;
  // Targets are attached before work reaches them; detach drops their queued work
  // and releases senders waiting on it.
  virtual void attach(Target to) = 0;
  virtual void detach(Target to) = 0;
};

// The command-line front end's dispatcher: a queue served by a loop that the
// owner thread runs.
class LoopDispatcher final : public Dispatcher {
 public:
  // The constructing thread becomes the owner.
  LoopDispatcher();
  ~LoopDispatcher() override;

  bool post(Target to, Work work) override;
  bool send(Target to, Work work) override;
  void attach(Target to) override;
  void detach(Target to) override;

  // Work queued and not yet run.
  std::size_t pendingCount();
  // Runs queued work until none is left; returns how many were run or dropped.
  std::size_t processPending();
  // Serves the queue until done() is true (checked after every batch and at
  // least every poll interval) or the deadline passes; true when done() held.
  bool runUntil(const std::function<bool()>& done,
                std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max(),
                std::chrono::milliseconds poll = std::chrono::milliseconds(100));

 private:
  struct Pending;
  struct Entry {
    Target to = nullptr;
    Work work;
    std::shared_ptr<Pending> reply;  // set for sent work
  };

  bool isOwner() const { return std::this_thread::get_id() == owner_; }
  void deliver(Entry& e);

  const std::thread::id owner_;
  std::mutex mu_;
  std::condition_variable queued_;
  std::deque<Entry> queue_;     // guarded by mu_
  std::set<Target> attached_;   // written by the owner under mu_; others read under mu_
};

}  // namespace kiv
