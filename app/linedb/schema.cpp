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
      // What the summary counts, kept up to date as rows arrive, so that a shift's
      // summary reads a few hundred rows instead of every unit of the shift: units
      // per UTC hour, station and port; the firmware and ISP cores per hour and
      // station; each port's last unit.
      {2, "hourly roll-ups",
       R"sql(
CREATE TABLE unit_hour (
  hour     timestamptz NOT NULL,
  station  text NOT NULL,
  port     text NOT NULL,
  passed   bigint NOT NULL,
  failed   bigint NOT NULL,
  PRIMARY KEY (hour, station, port)
);
CREATE TABLE unit_hour_digest (
  hour     timestamptz NOT NULL,
  station  text NOT NULL,
  kind     text NOT NULL,
  sha256   text NOT NULL,
  path     text NOT NULL,
  units    bigint NOT NULL,
  PRIMARY KEY (hour, station, kind, sha256)
);
CREATE TABLE port_last (
  station     text NOT NULL,
  port        text NOT NULL,
  ended_at    timestamptz NOT NULL,
  unit_name   text NOT NULL,
  result_code integer NOT NULL,
  result_name text NOT NULL,
  PRIMARY KEY (station, port)
);
CREATE INDEX port_last_ended_at ON port_last (ended_at);

CREATE FUNCTION kivpro_utc_hour(t timestamptz) RETURNS timestamptz LANGUAGE sql IMMUTABLE AS
  $$ SELECT date_trunc('hour', t AT TIME ZONE 'UTC') AT TIME ZONE 'UTC' $$;

CREATE FUNCTION unit_run_roll_up() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  INSERT INTO unit_hour AS h VALUES (kivpro_utc_hour(NEW.ended_at), NEW.station, NEW.port,
      (NEW.result_code = 0)::int, (NEW.result_code <> 0)::int)
    ON CONFLICT (hour, station, port) DO UPDATE
      SET passed = h.passed + EXCLUDED.passed, failed = h.failed + EXCLUDED.failed;
  IF NEW.firmware_sha256 IS NOT NULL THEN
    INSERT INTO unit_hour_digest AS d VALUES (kivpro_utc_hour(NEW.ended_at), NEW.station, 'firmware',
        NEW.firmware_sha256, coalesce(NEW.firmware_path, ''), 1)
      ON CONFLICT (hour, station, kind, sha256) DO UPDATE SET units = d.units + 1;
  END IF;
  IF NEW.isp_core_sha256 IS NOT NULL THEN
    INSERT INTO unit_hour_digest AS d VALUES (kivpro_utc_hour(NEW.ended_at), NEW.station, 'isp_core',
        NEW.isp_core_sha256, coalesce(NEW.isp_core_path, ''), 1)
      ON CONFLICT (hour, station, kind, sha256) DO UPDATE SET units = d.units + 1;
  END IF;
  INSERT INTO port_last AS l VALUES (NEW.station, NEW.port, NEW.ended_at, NEW.unit_name, NEW.result_code,
      NEW.result_name)
    ON CONFLICT (station, port) DO UPDATE
      SET ended_at = EXCLUDED.ended_at, unit_name = EXCLUDED.unit_name, result_code = EXCLUDED.result_code,
          result_name = EXCLUDED.result_name
      WHERE l.ended_at < EXCLUDED.ended_at;
  RETURN NULL;
END $$;
CREATE TRIGGER unit_run_roll_up AFTER INSERT ON unit_run FOR EACH ROW EXECUTE FUNCTION unit_run_roll_up();

-- The roll-ups made anew from unit_run: for the rows already there, and after a
-- bulk load made with the trigger disabled.
CREATE FUNCTION kivpro_roll_up_all() RETURNS void LANGUAGE sql AS $$
  TRUNCATE unit_hour, unit_hour_digest, port_last;
  INSERT INTO unit_hour SELECT kivpro_utc_hour(ended_at), station, port, count(*) FILTER (WHERE result_code = 0),
      count(*) FILTER (WHERE result_code <> 0) FROM unit_run GROUP BY 1, 2, 3;
  INSERT INTO unit_hour_digest SELECT kivpro_utc_hour(ended_at), station, 'firmware', firmware_sha256,
      coalesce(min(firmware_path), ''), count(*) FROM unit_run WHERE firmware_sha256 IS NOT NULL GROUP BY 1, 2, 4;
  INSERT INTO unit_hour_digest SELECT kivpro_utc_hour(ended_at), station, 'isp_core', isp_core_sha256,
      coalesce(min(isp_core_path), ''), count(*) FROM unit_run WHERE isp_core_sha256 IS NOT NULL GROUP BY 1, 2, 4;
  INSERT INTO port_last SELECT DISTINCT ON (station, port) station, port, ended_at, unit_name, result_code,
      result_name FROM unit_run ORDER BY station, port, ended_at DESC;
$$;
-- The rows already there (the lock taken before this keeps new ones out until it commits).
SELECT kivpro_roll_up_all();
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
                    db.execScript(m.version > 1 ? "LOCK TABLE unit_run IN SHARE ROW EXCLUSIVE MODE" : "SELECT 1") &&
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
