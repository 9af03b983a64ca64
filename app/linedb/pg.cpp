#include "app/linedb/pg.h"

#include <libpq-fe.h>

#include <cstdlib>
#include <set>
#include <utility>

namespace kiv::linedb {

bool UsableConnInfo(const std::string& conninfo, std::string* why) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
  if (options == nullptr) {
    *why = error ? error : "not a connection string or URL";
    if (!why->empty() && why->back() == '\n') why->pop_back();
    PQfreemem(error);
    return false;
  }
  bool ok = true;
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (std::string(o->keyword) == "password" && o->val != nullptr && *o->val != '\0') {
      *why = "the connection text carries a password; put it in ~/.pgpass, PGPASSFILE or a service file";
      ok = false;
    }
  }
  PQconninfoFree(options);
  return ok;
}

PgRows::PgRows(PGresult* result) : result_(result) {}
PgRows::~PgRows() {
  if (result_) PQclear(result_);
}
PgRows::PgRows(PgRows&& other) noexcept : result_(std::exchange(other.result_, nullptr)) {}
PgRows& PgRows::operator=(PgRows&& other) noexcept {
  if (this != &other) {
    if (result_) PQclear(result_);
    result_ = std::exchange(other.result_, nullptr);
  }
  return *this;
}
int PgRows::rows() const { return result_ ? PQntuples(result_) : 0; }
int PgRows::columns() const { return result_ ? PQnfields(result_) : 0; }
std::string PgRows::text(int row, int column) const {
  return result_ && !PQgetisnull(result_, row, column) ? PQgetvalue(result_, row, column) : "";
}
bool PgRows::isNull(int row, int column) const { return !result_ || PQgetisnull(result_, row, column); }
long long PgRows::number(int row, int column) const { return std::atoll(text(row, column).c_str()); }
double PgRows::real(int row, int column) const { return std::atof(text(row, column).c_str()); }

PgConnection::~PgConnection() { close(); }

bool PgConnection::open(const std::string& conninfo, int connectSeconds, int statementSeconds) {
  close();
  std::string why;
  if (!UsableConnInfo(conninfo, &why)) {
    error_ = why;
    return false;
  }
  // The caller's text first (expand_dbname), then our defaults for what neither it
  // nor the environment sets: a later non-empty value would override the text's.
  char* parseError = nullptr;
  PQconninfoOption* given = PQconninfoParse(conninfo.c_str(), &parseError);
  PQfreemem(parseError);
  std::set<std::string> set;
  for (PQconninfoOption* o = given; o && o->keyword; ++o) {
    if (o->val != nullptr && *o->val != '\0') set.insert(o->keyword);
  }
  if (given) PQconninfoFree(given);
  if (std::getenv("PGCONNECT_TIMEOUT")) set.insert("connect_timeout");
  if (std::getenv("PGOPTIONS")) set.insert("options");
  if (std::getenv("PGAPPNAME")) set.insert("application_name");
  const std::string timeout = std::to_string(connectSeconds);
  const std::string options = "-c statement_timeout=" + std::to_string(statementSeconds * 1000);
  std::vector<const char*> keys{"dbname"}, values{conninfo.c_str()};
  // A dead peer is noticed within a minute rather than the kernel's two hours.
  for (const auto& [k, v] : {std::pair{"connect_timeout", timeout.c_str()}, std::pair{"options", options.c_str()},
                             std::pair{"keepalives_idle", "20"}, std::pair{"keepalives_interval", "10"},
                             std::pair{"keepalives_count", "3"}, std::pair{"application_name", "kivpro"}}) {
    if (!set.count(k)) keys.push_back(k), values.push_back(v);
  }
  keys.push_back(nullptr), values.push_back(nullptr);
  conn_ = PQconnectdbParams(keys.data(), values.data(), /*expand_dbname=*/1);
  if (conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK) {
    error_ = conn_ ? PQerrorMessage(conn_) : "out of memory";
    while (!error_.empty() && (error_.back() == '\n' || error_.back() == ' ')) error_.pop_back();
    close();
    return false;
  }
  // The server's notices ("already exists, skipping") are not the operator's business.
  PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
  std::lock_guard<std::mutex> lock(cancelMu_);
  cancel_ = PQgetCancel(conn_);
  return true;
}

bool PgConnection::isOpen() const { return conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK; }

void PgConnection::close() {
  {
    std::lock_guard<std::mutex> lock(cancelMu_);
    if (cancel_) PQfreeCancel(cancel_);
    cancel_ = nullptr;
  }
  if (conn_) PQfinish(conn_);
  conn_ = nullptr;
}

void PgConnection::cancel() {
  std::lock_guard<std::mutex> lock(cancelMu_);
  if (cancel_) {
    char buf[256];
    PQcancel(cancel_, buf, sizeof buf);
  }
}

namespace {
std::string StateOf(PGresult* r) {
  const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  return state ? state : "";
}

std::string ResultError(PGconn* conn, PGresult* r) {
  std::string e = r ? PQresultErrorMessage(r) : "";
  if (e.empty() && conn) e = PQerrorMessage(conn);
  while (!e.empty() && (e.back() == '\n' || e.back() == ' ')) e.pop_back();
  return e.empty() ? "the database did not answer" : e;
}
}  // namespace

bool PgConnection::exec(const std::string& sql, const std::vector<const char*>& params, PgRows* rows) {
  if (conn_ == nullptr) {
    error_ = "not connected";
    return false;
  }
  PGresult* r = PQexecParams(conn_, sql.c_str(), static_cast<int>(params.size()), nullptr, params.data(), nullptr,
                             nullptr, 0);
  const ExecStatusType st = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
  state_.clear();
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    error_ = ResultError(conn_, r);
    state_ = StateOf(r);
    if (r) PQclear(r);
    return false;
  }
  if (rows) *rows = PgRows(r);
  else PQclear(r);
  return true;
}

bool PgConnection::execScript(const std::string& sql) {
  if (conn_ == nullptr) {
    error_ = "not connected";
    return false;
  }
  PGresult* r = PQexec(conn_, sql.c_str());
  const ExecStatusType st = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
  const bool ok = st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
  state_ = ok ? "" : StateOf(r);
  if (!ok) error_ = ResultError(conn_, r);
  if (r) PQclear(r);
  return ok;
}

}  // namespace kiv::linedb
