// Messages between threads without a UI toolkit: a dispatcher runs on the thread
// that owns the front end and delivers messages to receivers there. post() queues
// and returns at once; send() waits until the receiver has handled the message.
// Messages are delivered in the order they were queued, posted and sent alike, so
// the reports of one worker arrive in the order it made them.
//
// Thread rule: post() and send() may be called from any thread. attach(), detach()
// and the loop functions belong to the owner thread. A receiver is only ever
// called on the owner thread.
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
#include <typeinfo>

namespace kiv {

// A message: its number, two parameters and, when it carries data, the data as a
// typed value handed over with it (shared by the copies of the message, freed once
// the last one is handled or dropped). Receivers read the data with as<T>().
struct Message {
  uint32_t id = 0;
  uint64_t wParam = 0;
  int64_t lParam = 0;
  std::shared_ptr<void> payload;

  Message() = default;
  explicit Message(uint32_t id, uint64_t wParam = 0, int64_t lParam = 0, std::nullptr_t = nullptr)
      : id(id), wParam(wParam), lParam(lParam) {}
  template <class T>
  Message(uint32_t id, uint64_t wParam, int64_t lParam, std::shared_ptr<T> data)
      : id(id), wParam(wParam), lParam(lParam), payload(std::move(data)), type_(&typeid(T)) {}

  // The data when it is a T; null when the message carries none or another type.
  template <class T>
  const T* as() const {
    return payload && type_ && *type_ == typeid(T) ? static_cast<const T*>(payload.get()) : nullptr;
  }

 private:
  const std::type_info* type_ = nullptr;
};

// A message target on the owner thread (a window, in toolkit terms).
class Receiver {
 public:
  virtual ~Receiver() = default;
  virtual int64_t handle(const Message& msg) = 0;
};

class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  // Queues msg; false (the message is dropped) when to is not attached.
  virtual bool post(Receiver* to, Message msg) = 0;
  // Delivers msg and returns the receiver's result. On the owner thread the
  // receiver is called at once; elsewhere the caller waits for the owner's loop.
  // 0 without handling when to is not attached or is detached while waiting.
  virtual int64_t send(Receiver* to, Message msg) = 0;
  // Receivers must be attached before messages reach them; detach drops their
  // queued messages and releases senders waiting on them.
  virtual void attach(Receiver* r) = 0;
  virtual void detach(Receiver* r) = 0;
};

// The command-line front end's dispatcher: a queue served by a loop that the
// owner thread runs.
class LoopDispatcher final : public Dispatcher {
 public:
  // The constructing thread becomes the owner.
  LoopDispatcher();
  ~LoopDispatcher() override;

  bool post(Receiver* to, Message msg) override;
  int64_t send(Receiver* to, Message msg) override;
  void attach(Receiver* r) override;
  void detach(Receiver* r) override;

  // Messages queued and not yet handled.
  std::size_t pendingCount();
  // Handles queued messages until none is left; returns how many were handled.
  std::size_t processPending();
  // Serves the queue until done() is true (checked after every message and at
  // least every poll interval) or the deadline passes; true when done() held.
  bool runUntil(const std::function<bool()>& done,
                std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max(),
                std::chrono::milliseconds poll = std::chrono::milliseconds(100));

 private:
  struct Pending;
  struct Entry {
    Receiver* to = nullptr;
    Message msg;
    std::shared_ptr<Pending> reply;  // set for sent messages
  };

  bool isOwner() const { return std::this_thread::get_id() == owner_; }
  void deliver(Entry& e);

  const std::thread::id owner_;
  std::mutex mu_;
  std::condition_variable queued_;
  std::deque<Entry> queue_;       // guarded by mu_
  std::set<Receiver*> attached_;  // written by the owner under mu_; others read under mu_
};

}  // namespace kiv
