#include "app/linedb/dashboard_server.h"

#include <httplib.h>

namespace kiv::linedb {

DashboardServer::DashboardServer(std::string conninfo, SummaryFilter defaults)
    : conninfo_(std::move(conninfo)), defaults_(std::move(defaults)), server_(std::make_unique<httplib::Server>()) {
  const auto common = [](httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
  };
  server_->Get("/", [common](const httplib::Request&, httplib::Response& res) {
    common(res);
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; "
                   "img-src 'self' data:");
    res.set_content(kDashboardPage, "text/html; charset=utf-8");
  });
  server_->Get("/api/summary", [this, common](const httplib::Request& req, httplib::Response& res) {
    common(res);
    std::string body;
    res.status = summary(req.get_param_value("since"), req.get_param_value("station"), &body);
    res.set_content(body, res.status == 200 ? "application/json" : "text/plain; charset=utf-8");
  });
}

DashboardServer::~DashboardServer() { stop(); }

bool DashboardServer::bind(const std::string& host, int port, std::string* why) {
  port_ = port == 0 ? server_->bind_to_any_port(host.c_str()) : (server_->bind_to_port(host.c_str(), port) ? port : -1);
  if (port_ <= 0) {
    *why = "cannot listen on " + host + ":" + std::to_string(port) + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

void DashboardServer::run() { server_->listen_after_bind(); }

void DashboardServer::stop() {
  if (server_) server_->stop();
}

std::unique_ptr<PgConnection> DashboardServer::takeConnection(std::string* why) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!idle_.empty()) {
      std::unique_ptr<PgConnection> c = std::move(idle_.back());
      idle_.pop_back();
      return c;
    }
  }
  auto c = std::make_unique<PgConnection>();
  if (!c->open(conninfo_, 3, 10)) {
    *why = c->error();
    return nullptr;
  }
  return c;
}

void DashboardServer::giveBack(std::unique_ptr<PgConnection> c) {
  if (!c || !c->isOpen()) return;
  std::lock_guard<std::mutex> lock(mu_);
  idle_.push_back(std::move(c));
}

int DashboardServer::summary(const std::string& since, const std::string& station, std::string* body) {
  SummaryFilter filter = defaults_;
  if (!since.empty()) filter.since = since;
  if (!station.empty()) filter.station = station;
  const std::string bad = CheckSince(filter.since);
  if (!bad.empty()) {
    *body = bad;
    return 400;
  }
  std::string why;
  std::unique_ptr<PgConnection> c = takeConnection(&why);
  LineSummary s;
  if (!c || !QueryLineSummary(*c, filter, &s, &why)) {
    // A connection that failed is dropped; the next request connects afresh.
    *body = "the line database cannot answer: " + why;
    return 503;
  }
  giveBack(std::move(c));
  *body = LineSummaryJson(s);
  return 200;
}

}  // namespace kiv::linedb
