// The line database's client where the build has no libpq (Windows): every connection
// is refused with the reason, before any run starts (each --db goes through
// UsableConnInfo first), and nothing is queued for a database this program cannot reach.
// A station's report keeps every record; a PC with the client pushes it later
// (kivpro-cli report push FILE --db URL).
#include "app/linedb/pg.h"

#include <utility>

namespace kiv::linedb {

namespace {
const char kNoClient[] =
    "this build has no PostgreSQL client; keep the run report (--report FILE) and push it from a Linux PC "
    "with kivpro-cli report push FILE --db URL";
}  // namespace

bool UsableConnInfo(const std::string&, std::string* why) {
  *why = kNoClient;
  return false;
}

PgRows::PgRows(PGresult* result) : result_(result) {}
PgRows::~PgRows() = default;
PgRows::PgRows(PgRows&& other) noexcept : result_(std::exchange(other.result_, nullptr)) {}
PgRows& PgRows::operator=(PgRows&& other) noexcept {
  result_ = std::exchange(other.result_, nullptr);
  return *this;
}
int PgRows::rows() const { return 0; }
int PgRows::columns() const { return 0; }
std::string PgRows::text(int, int) const { return {}; }
bool PgRows::isNull(int, int) const { return true; }
long long PgRows::number(int, int) const { return 0; }
double PgRows::real(int, int) const { return 0; }

PgConnection::~PgConnection() = default;

bool PgConnection::open(const std::string&, int, int) {
  error_ = kNoClient;
  state_.clear();
  return false;
}
bool PgConnection::isOpen() const { return false; }
void PgConnection::close() {}
bool PgConnection::exec(const std::string&, const std::vector<const char*>&, PgRows*) {
  error_ = kNoClient;
  return false;
}
bool PgConnection::execScript(const std::string&) {
  error_ = kNoClient;
  return false;
}
void PgConnection::cancel() {}

}  // namespace kiv::linedb
