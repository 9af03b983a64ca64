#include "app/devices/dispatcher.h"

namespace kiv {

// The answer slot of one sent piece of work.
struct LoopDispatcher::Pending {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool ran = false;

  void finish(bool r) {
    std::lock_guard<std::mutex> lock(mu);
    ran = r;
    done = true;
    cv.notify_all();
  }
};

LoopDispatcher::LoopDispatcher() : owner_(std::this_thread::get_id()) {}

LoopDispatcher::~LoopDispatcher() {
  std::deque<Entry> left;
  {
    std::lock_guard<std::mutex> lock(mu_);
    attached_.clear();
    left.swap(queue_);
  }
  for (Entry& e : left) {
    if (e.reply) e.reply->finish(false);
  }
}

bool LoopDispatcher::post(Target to, Work work) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!attached_.count(to)) return false;
  queue_.push_back(Entry{to, std::move(work), nullptr});
  // The loop sleeps only on an empty queue.
  if (queue_.size() == 1) queued_.notify_one();
  return true;
}

bool LoopDispatcher::send(Target to, Work work) {
  if (isOwner()) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!attached_.count(to)) return false;
    }
    work();
    return true;
  }
  auto reply = std::make_shared<Pending>();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!attached_.count(to)) return false;
    queue_.push_back(Entry{to, std::move(work), reply});
    if (queue_.size() == 1) queued_.notify_one();
  }
  std::unique_lock<std::mutex> lock(reply->mu);
  reply->cv.wait(lock, [&] { return reply->done; });
  return reply->ran;
}

void LoopDispatcher::attach(Target to) {
  std::lock_guard<std::mutex> lock(mu_);
  attached_.insert(to);
}

void LoopDispatcher::detach(Target to) {
  std::deque<Entry> dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    attached_.erase(to);
    for (auto it = queue_.begin(); it != queue_.end();) {
      if (it->to == to) {
        dropped.push_back(std::move(*it));
        it = queue_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (Entry& e : dropped) {
    if (e.reply) e.reply->finish(false);
  }
}

void LoopDispatcher::deliver(Entry& e) {
  // A target detached by earlier work gets nothing more. Only this thread
  // changes attached_, so it may read it without the lock.
  const bool live = attached_.count(e.to) != 0;
  if (live) e.work();
  if (e.reply) e.reply->finish(live);
}

std::size_t LoopDispatcher::pendingCount() {
  std::lock_guard<std::mutex> lock(mu_);
  return queue_.size();
}

std::size_t LoopDispatcher::processPending() {
  std::size_t handled = 0;
  std::deque<Entry> batch;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (queue_.empty()) return handled;
      batch.swap(queue_);
    }
    // Later work queues behind the batch; a target detached by work of this
    // batch gets nothing more from it.
    for (Entry& e : batch) deliver(e);
    handled += batch.size();
    batch.clear();
  }
}

bool LoopDispatcher::runUntil(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline,
                              std::chrono::milliseconds poll) {
  for (;;) {
    processPending();
    if (done()) return true;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    auto wakeAt = deadline - now > poll ? now + poll : deadline;
    std::unique_lock<std::mutex> lock(mu_);
    queued_.wait_until(lock, wakeAt, [&] { return !queue_.empty(); });
  }
}

}  // namespace kiv
