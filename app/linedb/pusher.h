// Feeding the line database from a station's run report without ever holding up
// the line. The report file (JSON Lines) stays the first, durable write and is the
// queue: the pusher reads the complete lines after the point it has reached, sends
// them in batches (INSERT ... ON CONFLICT (id) DO NOTHING: a record pushed twice is
// one row) and, once the database has committed a batch, records how far it got in
// "<report>.pushed" (written whole under a temporary name, then renamed). A pusher
// killed between the commit and that record sends the batch again, which changes
// nothing. A report replaced or cut shorter is read again from its start.
//
// A record without an id (written before records had one) is keyed by the SHA-256
// of its line. A line that is not a record is left out and named by its number.
//
// Thread rule: a ReportPusher is used by one thread at a time, except cancel().
// BackgroundPusher runs one on a thread of its own; its functions may be called
// from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/linedb/pg.h"

namespace kiv::linedb {

struct PushOutcome {
  std::size_t sent = 0;       // records the database now holds from this call
  std::size_t inserted = 0;   // of them, new rows (the others were there already)
  std::size_t leftOut = 0;    // lines that are not records (see problems)
  std::vector<std::string> problems;  // "FILE:LINE: why"
  bool atEnd = false;         // every complete line of the report is pushed
  std::string error;          // why the database could not be reached or take them
};

class ReportPusher {
 public:
  ReportPusher(std::string reportPath, std::string conninfo);
  // Pushes what the report holds beyond the recorded point; connects when needed.
  PushOutcome pushAvailable();
  // Stops a push in progress at its next step (from another thread).
  void cancel();
  std::string statePath() const { return report_ + ".pushed"; }

  static constexpr std::size_t kBatch = 500;

 private:
  struct Progress {
    uint64_t offset = 0, line = 0, inode = 0;
  };
  Progress readProgress() const;
  bool writeProgress(const Progress& p) const;
  // Sends the batch in one transaction; on a row the database refuses, again row by
  // row so that only that row is left out. false when the database failed.
  bool sendBatch(const std::vector<std::pair<uint64_t, std::string>>& lines, PushOutcome* out);

  std::string report_, conninfo_;
  PgConnection db_;
  std::atomic<bool> cancelled_{false};
};

class BackgroundPusher {
 public:
  // say gets the pusher's news for the operator (database lost, reached again,
  // lines left out), on the pusher's thread.
  BackgroundPusher(std::string reportPath, std::string conninfo, std::function<void(const std::string&)> say);
  ~BackgroundPusher();
  BackgroundPusher(const BackgroundPusher&) = delete;
  BackgroundPusher& operator=(const BackgroundPusher&) = delete;

  // A record was appended: push soon.
  void notify();
  // One last push of what is there, given grace to finish; then the thread ends
  // (a push still waiting on the database is cancelled). The report keeps what
  // was not pushed for the next start or `report push`.
  void stop(std::chrono::milliseconds grace);

  struct Status {
    bool reachable = true;    // the last attempt reached the database
    std::size_t sent = 0;     // records sent since the start
    std::string error;        // the last failure
  };
  Status status() const;

  // Waits between attempts after a failure: 1 s, doubling to 30 s.
  static constexpr std::chrono::milliseconds kFirstRetry{1000};
  static constexpr std::chrono::milliseconds kLastRetry{30000};

 private:
  void run();

  ReportPusher pusher_;
  std::function<void(const std::string&)> say_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool wanted_ = true;   // push at the next wake
  bool stopping_ = false;
  std::chrono::steady_clock::time_point deadline_;  // of the last push, once stopping
  Status status_;
  std::thread thread_;
};

}  // namespace kiv::linedb
