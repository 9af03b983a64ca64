#include "app/linedb/schema.h"

namespace kiv::linedb {

const std::vector<Migration>& Migrations() {
  static const std::vector<Migration> migrations = {
      {1, "unit runs",
       R"sql(
CREATE TABLE unit_run (
  id              text PRIMARY KEY,
  station         text NOT NULL,
  port            text NOT NULL,
  unit_name       text NOT NULL,
  unit_number     bigint,
  mode            integer NOT NULL,
  read_verify     boolean NOT NULL,
  fast_verify     boolean NOT NULL,
  started_at      timestamptz NOT NULL,
  ended_at        timestamptz NOT NULL,
  seconds         double precision NOT NULL,
  bytes_sent      bigint NOT NULL,
  bytes_received  bigint NOT NULL,
  result_code     integer NOT NULL,
  result_name     text NOT NULL,
  firmware_path   text,
  firmware_size   bigint,
  firmware_sha256 text,
  isp_core_path   text,
  isp_core_sha256 text,
  settings_path   text,
  settings_sha256 text,
  kivpro_version  text,
  library_version text,
  images          jsonb NOT NULL DEFAULT '{}',
  steps           jsonb NOT NULL DEFAULT '[]',
  pushed_at       timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX unit_run_ended_at ON unit_run (ended_at);
CREATE INDEX unit_run_station_port_ended_at ON unit_run (station, port, ended_at DESC);
CREATE INDEX unit_run_failed_ended_at ON unit_run (ended_at) WHERE result_code <> 0;
)sql"},
  };
  return migrations;
}

namespace {
constexpr const char* kTable =
    "CREATE TABLE IF NOT EXISTS kivpro_schema (version integer PRIMARY KEY, name text NOT NULL, "
    "applied_at timestamptz NOT NULL DEFAULT now())";
// Any number of kivpro-cli processes may migrate at once: they take turns.
constexpr const char* kLock = "SELECT pg_advisory_xact_lock(7451203)";
}  // namespace

int SchemaVersion(PgConnection& db, std::string* why) {
  PgRows rows;
  if (!db.exec("SELECT to_regclass('kivpro_schema') IS NOT NULL", {}, &rows)) {
    *why = db.error();
    return -1;
  }
  if (rows.text(0, 0) != "t") return 0;
  if (!db.exec("SELECT coalesce(max(version), 0) FROM kivpro_schema", {}, &rows)) {
    *why = db.error();
    return -1;
  }
  return static_cast<int>(rows.number(0, 0));
}

bool Migrate(PgConnection& db, std::vector<int>* applied, std::string* why) {
  for (const Migration& m : Migrations()) {
    const std::string version = std::to_string(m.version);
    PgRows rows;
    const bool ok = db.execScript("BEGIN") && db.exec(kLock) && db.execScript(kTable) &&
                    db.exec("SELECT 1 FROM kivpro_schema WHERE version = $1", {version.c_str()}, &rows);
    if (!ok) {
      *why = db.error();
      db.execScript("ROLLBACK");
      return false;
    }
    if (rows.rows() > 0) {
      db.execScript("COMMIT");
      continue;
    }
    if (!db.execScript(m.sql) ||
        !db.exec("INSERT INTO kivpro_schema (version, name) VALUES ($1, $2)", {version.c_str(), m.name}) ||
        !db.execScript("COMMIT")) {
      *why = "migration " + version + " (" + m.name + "): " + db.error();
      db.execScript("ROLLBACK");
      return false;
    }
    if (applied) applied->push_back(m.version);
  }
  return true;
}

}  // namespace kiv::linedb
