// A throw-away PostgreSQL cluster for the tests of the line database: initdb into a
// temporary folder, a server that listens only on a Unix socket in that folder,
// stopped and removed with the object. Run as root (CI), the cluster belongs to the
// system account "postgres", since the server refuses to run as root.
//
// The tests that take the database away and bring it back (stop(), start()) own
// their cluster; nothing else shares it.
#pragma once

#include <string>

namespace kiv::testing {

class PgCluster {
 public:
  PgCluster();
  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  bool ok() const { return ok_; }
  const std::string& problem() const { return problem_; }
  // libpq's connection text for a database of the cluster (a Unix socket, trust).
  std::string conninfo(const std::string& dbname = "kivpro") const;
  // The same as a postgresql:// URL.
  std::string url(const std::string& dbname = "kivpro") const;

  bool stop();   // fast shutdown: clients are cut off
  bool start();
  bool running() const { return running_; }

 private:
  bool run(const std::string& command);  // as the cluster's owner; output to the log

  std::string dir_, bin_, socketDir_, log_;
  bool asPostgres_ = false;
  bool ok_ = false, running_ = false;
  std::string problem_;
};

}  // namespace kiv::testing
