// The line dashboard's web server: one page (its HTML, style and script built into
// the program; nothing is fetched from elsewhere) that shows the line's summary and
// renews it every second, and the summary as JSON at /api/summary for the page
// and for scripts (?since=12h&station=NAME). Read-only: it answers GET and nothing
// else, and only SELECTs from the database.
//
// Thread rule: bind() and run() on one thread; stop() from any thread. Requests are
// served on the server's own threads, each with a database connection of its own.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/linedb/line_summary.h"
#include "app/linedb/pg.h"

namespace httplib {
class Server;
}

namespace kiv::linedb {

extern const char kDashboardPage[];

class DashboardServer {
 public:
  DashboardServer(std::string conninfo, SummaryFilter defaults);
  ~DashboardServer();
  DashboardServer(const DashboardServer&) = delete;
  DashboardServer& operator=(const DashboardServer&) = delete;

  // Listens on host:port (port 0: any free port). false with why.
  bool bind(const std::string& host, int port, std::string* why);
  int port() const { return port_; }
  // Serves until stop().
  void run();
  void stop();

  // The JSON of /api/summary for these query values ("" for the defaults): 200,
  // 400 for a bad value, 503 when the database cannot answer; *body the JSON or why.
  int summary(const std::string& since, const std::string& station, std::string* body);

 private:
  std::unique_ptr<PgConnection> takeConnection(std::string* why);
  void giveBack(std::unique_ptr<PgConnection> c);

  std::string conninfo_;
  SummaryFilter defaults_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::mutex mu_;  // idle_
  std::vector<std::unique_ptr<PgConnection>> idle_;
};

}  // namespace kiv::linedb
