// kivpro-cli dashboard: the line's dashboard in a web browser.
#include <signal.h>

#include <cstdio>
#include <string>
#include <thread>

#include "app/cli/cli.h"
#include "app/linedb/dashboard_server.h"

namespace kiv::cli {
namespace {

// "HOST:PORT", "[V6]:PORT" or ":PORT" (loopback).
void ParseListen(const std::string& text, std::string* host, int* port) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) throw UsageError{"dashboard: --listen takes HOST:PORT, not '" + text + "'"};
  *host = text.substr(0, colon);
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
  if (host->empty()) *host = "127.0.0.1";
  *port = static_cast<int>(ParseNumber("--listen", text.substr(colon + 1), 65535));
}

int Run(Context&, std::vector<std::string>& args) {
  std::string db, listen = "127.0.0.1:8080";
  linedb::SummaryFilter defaults;
  if (!TakeOption(args, "--db", db)) throw UsageError{"dashboard: --db URL is needed"};
  TakeOption(args, "--listen", listen);
  TakeOption(args, "--since", defaults.since);
  TakeOption(args, "--station", defaults.station);
  if (!args.empty()) throw UsageError{"dashboard: unexpected argument '" + args[0] + "'"};
  std::string why = linedb::CheckSince(defaults.since);
  if (!why.empty()) throw UsageError{"dashboard: " + why};
  if (!linedb::UsableConnInfo(db, &why)) throw UsageError{"dashboard: --db: " + why};
  std::string host;
  int port = 0;
  ParseListen(listen, &host, &port);

  // SIGINT and SIGTERM stop the server from a thread that waits for them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  linedb::DashboardServer server(db, defaults);
  if (!server.bind(host, port, &why)) {
    std::fprintf(stderr, "kivpro-cli: dashboard: %s\n", why.c_str());
    return 1;
  }
  const bool v6 = host.find(':') != std::string::npos;
  std::printf("dashboard on http://%s%s%s:%d/ (Ctrl-C stops)\n", v6 ? "[" : "", host.c_str(), v6 ? "]" : "",
              server.port());
  std::fflush(stdout);
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    server.stop();
  });
  server.run();
  // The server may also have ended of itself: the waiter is woken to end too.
  ::kill(::getpid(), SIGTERM);
  waiter.join();
  return 0;
}

const bool registered = Register({
    "dashboard", "serve the line's dashboard to a web browser",
    "usage: kivpro-cli dashboard --db URL [--listen HOST:PORT] [--since T] [--station S]\n\n"
    "Serves the line dashboard: one tile per station with its ports, each port's last\n"
    "unit and result in colour, units passed and failed, the last failures, yield per\n"
    "hour and the firmware and ISP cores in use, renewed every second from the line\n"
    "database (URL as for `kivpro-cli db`). The same summary is JSON at /api/summary\n"
    "(?since=T&station=S) for scripts. Read-only. --listen defaults to 127.0.0.1:8080\n"
    "(this PC only); name another address to serve the line's network, port 0 for any\n"
    "free port. --since and --station set the page's window (default 12h) and station.\n"
    "Ctrl-C or SIGTERM stops it.\n",
    Run});

}  // namespace
}  // namespace kiv::cli
