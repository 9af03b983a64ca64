/*
 * Runs work for attached targets on the owner thread's event loop, through its own queue under
 * mu_. post and send add entries and post one wake event per batch; event() then drains the queue
 * through processPending, which runs each entry outside the lock and signals any sent entry's
 * Waiter. detach and the destructor drop queued entries of gone targets and mark their waiters
 * done, so blocked senders return false.
 */
#include "app/ui/qt_dispatcher.h"

#include <QCoreApplication>
#include <QEvent>
#include <QThread>

namespace kiv::ui {
namespace {
// Registered once, so event() can tell its own wake events from Qt's.
const QEvent::Type kWakeEvent = static_cast<QEvent::Type>(QEvent::registerEventType());
}

QtDispatcher::QtDispatcher(QObject* parent) : QObject(parent) {}

QtDispatcher::~QtDispatcher() {
  std::lock_guard<std::mutex> lock(mu_);
  attached_.clear();
  for (Entry& e : queue_) {
    if (e.waiter) e.waiter->done = true;
  }
  queue_.clear();
  answered_.notify_all();
}

bool QtDispatcher::onOwnerThread() const { return QThread::currentThread() == thread(); }

void QtDispatcher::enqueue(Entry entry) {
  queue_.push_back(std::move(entry));
  // Only the first entry of a batch posts an event; processPending clears the flag under the lock
  // before it looks at the queue, so work added after that gets a fresh wake.
  if (!wakePending_) {
    wakePending_ = true;
    QCoreApplication::postEvent(this, new QEvent(kWakeEvent));
  }
}

bool QtDispatcher::post(Target to, Work work) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!attached_.count(to)) return false;
  enqueue(Entry{to, std::move(work), nullptr});
  return true;
}

bool QtDispatcher::send(Target to, Work work) {
  // On the owner thread the work runs at once, ahead of anything already queued; waiting here
  // would deadlock, since the thread that drains the queue is this one.
  if (onOwnerThread()) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!attached_.count(to)) return false;
    }
    work();
    return true;
  }
  auto waiter = std::make_shared<Waiter>();
  std::unique_lock<std::mutex> lock(mu_);
  if (!attached_.count(to)) return false;
  enqueue(Entry{to, std::move(work), waiter});
  // done is set after the work ran (ran true), or on detach or destruction (ran false); the
  // predicate also covers spurious wakeups.
  answered_.wait(lock, [&] { return waiter->done; });
  return waiter->ran;
}

void QtDispatcher::processPending() {
  for (;;) {
    Entry e;
    {
      std::lock_guard<std::mutex> lock(mu_);
      wakePending_ = false;
      if (queue_.empty()) return;
      e = std::move(queue_.front());
      queue_.pop_front();
      if (!attached_.count(e.to)) {
        if (e.waiter) e.waiter->done = true;
        answered_.notify_all();
        continue;
      }
    }
    // Runs without mu_, so the work may itself call post or send.
    e.work();
    if (e.waiter) {
      std::lock_guard<std::mutex> lock(mu_);
      e.waiter->ran = true;
      e.waiter->done = true;
      answered_.notify_all();
    }
  }
}

bool QtDispatcher::event(QEvent* e) {
  if (e->type() != kWakeEvent) return QObject::event(e);
  processPending();
  return true;
}

void QtDispatcher::attach(Target to) {
  std::lock_guard<std::mutex> lock(mu_);
  attached_.insert(to);
}

void QtDispatcher::detach(Target to) {
  std::lock_guard<std::mutex> lock(mu_);
  attached_.erase(to);
  for (auto it = queue_.begin(); it != queue_.end();) {
    if (it->to != to) {
      ++it;
      continue;
    }
    if (it->waiter) it->waiter->done = true;
    it = queue_.erase(it);
  }
  answered_.notify_all();
}

}  // namespace kiv::ui
