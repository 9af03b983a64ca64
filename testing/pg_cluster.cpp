/*
 * Builds a disposable PostgreSQL cluster in one pass of the constructor: it finds the server
 * programs, makes a temporary folder, runs initdb there, starts a server reachable only through a
 * socket in that folder, and creates the database kivpro. Each external program goes through run,
 * which appends its output to commands.log. ok() becomes true only after the last step, and the
 * first step that fails leaves its reason in problem_.
 */
#include "testing/pg_cluster.h"

#include <glob.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace kiv::testing {

namespace {

// Wraps s in single quotes for sh, and each embedded quote becomes '\'' (close, escaped quote,
// reopen), so it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The newest PostgreSQL server installed (/usr/lib/postgresql/N/bin).
std::string ServerBin() {
  glob_t g{};
  std::string best;
  if (::glob("/usr/lib/postgresql/*/bin/initdb", 0, nullptr, &g) == 0) {
    for (std::size_t i = 0; i < g.gl_pathc; ++i) {
      const std::string p = g.gl_pathv[i];
      if (best.empty() || std::stoi(p.substr(19)) > std::stoi(best.substr(19))) best = p;
    }
  }
  globfree(&g);
  // The server programs sit beside initdb, so the folder of the chosen match is returned; it is ""
  // when nothing matched, which the constructor reports as a problem.
  return best.empty() ? "" : std::filesystem::path(best).parent_path().string();
}

}  // namespace

PgCluster::PgCluster() {
  bin_ = ServerBin();
  if (bin_.empty()) {
    problem_ = "no PostgreSQL server in /usr/lib/postgresql (scripts/bootstrap installs it)";
    return;
  }
  // dir_ is set only after mkdtemp succeeds, so the destructor removes only a folder this object
  // made.
  char tmpl[] = "/tmp/kivpgXXXXXX";
  if (!::mkdtemp(tmpl)) {
    problem_ = "cannot make a temporary folder";
    return;
  }
  dir_ = tmpl;
  socketDir_ = dir_ + "/socket";
  log_ = dir_ + "/server.log";
  std::filesystem::create_directories(socketDir_);
  // A root process hands the folder to postgres before initdb, because initdb and the server write
  // there as that account.
  asPostgres_ = ::geteuid() == 0;
  if (asPostgres_) {
    const passwd* pw = ::getpwnam("postgres");
    if (!pw || std::system(("chown -R postgres: " + Quote(dir_)).c_str()) != 0) {
      problem_ = "running as root, and no account 'postgres' to own the cluster";
      return;
    }
  }
  // Trust authentication for user kivtest lets tests connect without a password, and --no-sync
  // skips flushing to disk.
  if (!run(Quote(bin_ + "/initdb") + " -D " + Quote(dir_ + "/data") +
           " -U kivtest --auth=trust -E UTF8 --locale=C --no-sync")) {
    problem_ = "initdb failed (see " + dir_ + "/commands.log)";
    return;
  }
  if (!start()) {
    problem_ = "the server did not start (see " + log_ + ")";
    return;
  }
  if (!run(Quote(bin_ + "/createdb") + " -h " + Quote(socketDir_) + " -U kivtest kivpro")) {
    problem_ = "createdb failed (see " + dir_ + "/commands.log)";
    return;
  }
  ok_ = true;
}

PgCluster::~PgCluster() {
  if (running_) stop();
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

bool PgCluster::run(const std::string& command) {
  // The redirection sits outside the runuser wrapper, so the calling process writes commands.log
  // while the command itself runs as postgres.
  const std::string line = (asPostgres_ ? "runuser -u postgres -- sh -c " + Quote(command) : command) + " >>" +
                           Quote(dir_ + "/commands.log") + " 2>&1";
  return std::system(line.c_str()) == 0;
}

bool PgCluster::start() {
  // No TCP port: the socket in the cluster's folder is its only door.
  running_ = run(Quote(bin_ + "/pg_ctl") + " -D " + Quote(dir_ + "/data") + " -l " + Quote(log_) +
                 " -w -t 60 -o " + Quote("-c listen_addresses='' -k " + socketDir_ + " -c fsync=off") + " start");
  return running_;
}

bool PgCluster::stop() {
  const bool stopped = run(Quote(bin_ + "/pg_ctl") + " -D " + Quote(dir_ + "/data") + " -w -t 60 -m fast stop");
  // running_ is cleared only on success, so the destructor tries a failed stop again.
  if (stopped) running_ = false;
  return stopped;
}

std::string PgCluster::conninfo(const std::string& dbname) const {
  // A host value starting with a slash names the socket folder for libpq.
  return "host=" + socketDir_ + " user=kivtest dbname=" + dbname;
}

std::string PgCluster::url(const std::string& dbname) const {
  std::string host;
  // Slashes are percent-encoded so that the socket path fits the URL's host part:
  // /tmp/kivpgAb12Cd/socket becomes %2Ftmp%2FkivpgAb12Cd%2Fsocket.
  for (char c : socketDir_) host += c == '/' ? std::string("%2F") : std::string(1, c);
  return "postgresql://kivtest@" + host + "/" + dbname;
}

}  // namespace kiv::testing
