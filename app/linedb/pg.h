// A connection to the line's PostgreSQL database, through libpq: the connection
// settings are libpq's own (a URL or "key=value" text, the service file,
// PGPASSFILE and the other PG* variables, TLS as libpq offers it).
//
// Thread rule: one thread uses a connection at a time; cancel() may be called from
// any thread while another waits on it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

typedef struct pg_conn PGconn;
typedef struct pg_result PGresult;
typedef struct pg_cancel PGcancel;

namespace kiv::linedb {

// Whether conninfo can be used as given on a command line: libpq understands it,
// and it carries no password (a password belongs in ~/.pgpass, PGPASSFILE or the
// service file, where other users' process lists cannot see it). false with why.
bool UsableConnInfo(const std::string& conninfo, std::string* why);

// The rows of a query, as texts (NULL as "" with isNull).
class PgRows {
 public:
  PgRows() = default;
  explicit PgRows(PGresult* result);
  ~PgRows();
  PgRows(PgRows&& other) noexcept;
  PgRows& operator=(PgRows&& other) noexcept;
  PgRows(const PgRows&) = delete;
  PgRows& operator=(const PgRows&) = delete;

  int rows() const;
  int columns() const;
  std::string text(int row, int column) const;
  bool isNull(int row, int column) const;
  long long number(int row, int column) const;
  double real(int row, int column) const;

 private:
  PGresult* result_ = nullptr;
};

class PgConnection {
 public:
  PgConnection() = default;
  ~PgConnection();
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  // Connects; false with error() set. Unless conninfo says otherwise, a connection
  // attempt gives up after connectSeconds and the server's statements after
  // statementSeconds, so that no caller waits on a database that has gone away.
  bool open(const std::string& conninfo, int connectSeconds = 5, int statementSeconds = 30);
  bool isOpen() const;
  void close();

  // Runs sql with $1.. parameters (text; a null pointer sends NULL). false with
  // error() set when it fails; rows (when given) receives what it returned.
  bool exec(const std::string& sql, const std::vector<const char*>& params = {}, PgRows* rows = nullptr);
  // Runs several statements without parameters (a migration).
  bool execScript(const std::string& sql);

  // Asks the server to stop what it is doing now (from another thread).
  void cancel();

  const std::string& error() const { return error_; }
  // The SQLSTATE of the last failure ("" when none came from the server).
  const std::string& state() const { return state_; }
  // The last failure was the data's (a value or a constraint the server refused),
  // not the connection's or the server's.
  bool dataError() const { return state_.size() == 5 && (state_.rfind("22", 0) == 0 || state_.rfind("23", 0) == 0); }

 private:
  PGconn* conn_ = nullptr;
  std::mutex cancelMu_;  // cancel_
  PGcancel* cancel_ = nullptr;
  std::string error_, state_;
};

}  // namespace kiv::linedb
