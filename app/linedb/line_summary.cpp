#include "app/linedb/line_summary.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>

namespace kiv::linedb {

namespace {

constexpr const char* kUtc = "'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"'";

std::string Utc(const std::string& column) {
  return "to_char((" + column + ") AT TIME ZONE 'UTC', " + kUtc + ")";
}

// The window's condition on $1 (its start) and $2 (a station, or NULL).
constexpr const char* kWhere = " ended_at >= $1::timestamptz AND ($2::text IS NULL OR station = $2::text) ";
constexpr const char* kStation = "($2::text IS NULL OR station = $2::text)";

}  // namespace

std::string CheckSince(const std::string& since) {
  if (since.empty()) return "--since needs a time";
  const char unit = since.back();
  const std::string digits = since.substr(0, since.size() - 1);
  if ((unit == 'm' || unit == 'h' || unit == 'd') && !digits.empty() &&
      digits.find_first_not_of("0123456789") == std::string::npos) {
    return digits.size() <= 6 ? "" : "--since " + since + " is too far back";
  }
  // Otherwise a time for the server to read ("2026-12-13 06:00", "2026-12-13T06:00Z"):
  // only its characters are checked here.
  if (since.find_first_not_of("0123456789-:T Z.+") != std::string::npos) {
    return "--since takes Nm, Nh, Nd or a time such as 2026-12-13T06:00Z, not '" + since + "'";
  }
  return "";
}

bool QueryLineSummary(PgConnection& db, const SummaryFilter& filter, LineSummary* out, std::string* why) {
  *out = LineSummary{};
  const std::string check = CheckSince(filter.since);
  if (!check.empty()) {
    *why = check;
    return false;
  }
  // The window's start as the server reads it.
  std::string start, hour;
  {
    PgRows rows;
    const char unit = filter.since.back();
    const bool relative = unit == 'm' || unit == 'h' || unit == 'd';
    const std::string amount = filter.since.substr(0, filter.since.size() - 1) +
                               (unit == 'm' ? " minutes" : unit == 'h' ? " hours" : " days");
    // The window's start, its text, now, and the first whole UTC hour after the
    // start: the roll-ups count from that hour on, unit_run itself before it.
    const std::string t = relative ? "(now() - $1::interval)" : "$1::timestamptz";
    const std::string sql = "SELECT " + t + ", " + Utc(t) + ", " + Utc("now()") + ", kivpro_utc_hour(" + t +
                            ") + interval '1 hour'";
    const std::string arg = relative ? amount : filter.since;
    if (!db.exec(sql, {arg.c_str()}, &rows)) {
      *why = db.error();
      return false;
    }
    start = rows.text(0, 0);
    out->since = rows.text(0, 1);
    out->now = rows.text(0, 2);
    hour = rows.text(0, 3);
  }
  const std::vector<const char*> params{start.c_str(), filter.station.empty() ? nullptr : filter.station.c_str(),
                                        hour.c_str()};
  const auto query = [&](const std::string& sql, PgRows* rows) {
    if (db.exec(sql, params, rows)) return true;
    *why = db.error();
    return false;
  };

  PgRows rows;
  // Stations and their ports: the roll-up's whole hours, unit_run's rows before them.
  if (!query(std::string("SELECT station, port, sum(passed), sum(failed) FROM ("
                         "SELECT station, port, passed, failed FROM unit_hour WHERE hour >= $3::timestamptz AND ") +
                 kStation +
             " UNION ALL SELECT station, port, (result_code = 0)::int, (result_code <> 0)::int FROM unit_run WHERE" +
             kWhere + "AND ended_at < $3::timestamptz) x GROUP BY station, port ORDER BY station, port",
             &rows)) {
    return false;
  }
  std::map<std::string, std::size_t> stationAt;
  for (int i = 0; i < rows.rows(); ++i) {
    const std::string station = rows.text(i, 0);
    auto it = stationAt.find(station);
    if (it == stationAt.end()) {
      it = stationAt.emplace(station, out->stations.size()).first;
      StationSummary fresh;
      fresh.station = station;
      out->stations.push_back(std::move(fresh));
    }
    StationSummary& s = out->stations[it->second];
    PortSummary p;
    p.port = rows.text(i, 1);
    p.passed = rows.number(i, 2);
    p.failed = rows.number(i, 3);
    s.passed += p.passed;
    s.failed += p.failed;
    out->passed += p.passed;
    out->failed += p.failed;
    s.ports.push_back(std::move(p));
  }
  // Each port's last unit.
  if (!query("SELECT station, port, unit_name, result_code, result_name, " + Utc("ended_at") +
                 " FROM port_last WHERE" + kWhere + "AND $3::timestamptz IS NOT NULL",
             &rows)) {
    return false;
  }
  for (int i = 0; i < rows.rows(); ++i) {
    auto it = stationAt.find(rows.text(i, 0));
    if (it == stationAt.end()) continue;
    StationSummary& st = out->stations[it->second];
    st.lastEnd = std::max(st.lastEnd, rows.text(i, 5));
    for (PortSummary& p : st.ports) {
      if (p.port != rows.text(i, 1)) continue;
      p.lastUnit = rows.text(i, 2);
      p.lastCode = static_cast<int>(rows.number(i, 3));
      p.lastResult = rows.text(i, 4);
      p.lastEnd = rows.text(i, 5);
    }
  }
  // Units in the last hour, per station.
  if (!query("SELECT station, count(*) FROM unit_run WHERE ended_at >= greatest($1::timestamptz, now() - interval "
             "'1 hour') AND " + std::string(kStation) + " AND $3::timestamptz IS NOT NULL GROUP BY station",
             &rows)) {
    return false;
  }
  for (int i = 0; i < rows.rows(); ++i) {
    auto it = stationAt.find(rows.text(i, 0));
    if (it != stationAt.end()) out->stations[it->second].lastHour = rows.number(i, 1);
  }
  // By hour.
  if (!query("SELECT to_char(hour AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:00\"Z\"'), sum(passed), sum(failed) FROM ("
             "SELECT hour, passed, failed FROM unit_hour WHERE hour >= $3::timestamptz AND " + std::string(kStation) +
             " UNION ALL SELECT kivpro_utc_hour(ended_at), (result_code = 0)::int, (result_code <> 0)::int FROM "
             "unit_run WHERE" + kWhere + "AND ended_at < $3::timestamptz) x GROUP BY hour ORDER BY hour",
             &rows)) {
    return false;
  }
  for (int i = 0; i < rows.rows(); ++i) {
    HourCount h;
    h.hour = rows.text(i, 0);
    h.passed = rows.number(i, 1);
    h.failed = rows.number(i, 2);
    out->hours.push_back(std::move(h));
  }
  // The failures that repeat, with their ports.
  if (!query("SELECT result_name, result_code, station, port, count(*), " + Utc("max(ended_at)") +
                 " FROM unit_run WHERE result_code <> 0 AND" + kWhere +
                 "AND $3::timestamptz IS NOT NULL GROUP BY 1, 2, 3, 4 ORDER BY 5 DESC, 6 DESC LIMIT 10",
             &rows)) {
    return false;
  }
  for (int i = 0; i < rows.rows(); ++i) {
    FailureCount f;
    f.resultName = rows.text(i, 0);
    f.code = static_cast<int>(rows.number(i, 1));
    f.station = rows.text(i, 2);
    f.port = rows.text(i, 3);
    f.count = rows.number(i, 4);
    f.lastEnd = rows.text(i, 5);
    out->topFailures.push_back(std::move(f));
  }
  // The last failures.
  if (!query("SELECT " + Utc("ended_at") + ", station, port, unit_name, result_name, result_code "
             "FROM unit_run WHERE result_code <> 0 AND" + kWhere + "AND $3::timestamptz IS NOT NULL "
             "ORDER BY ended_at DESC LIMIT 10",
             &rows)) {
    return false;
  }
  for (int i = 0; i < rows.rows(); ++i) {
    RecentFailure f;
    f.end = rows.text(i, 0);
    f.station = rows.text(i, 1);
    f.port = rows.text(i, 2);
    f.unit = rows.text(i, 3);
    f.resultName = rows.text(i, 4);
    f.code = static_cast<int>(rows.number(i, 5));
    out->lastFailures.push_back(std::move(f));
  }
  // The digests in use.
  if (!query("SELECT kind, sha256, min(path), string_agg(DISTINCT station, ',' ORDER BY station), sum(units) FROM ("
             "SELECT kind, sha256, path, station, units FROM unit_hour_digest WHERE hour >= $3::timestamptz AND " +
             std::string(kStation) +
             " UNION ALL SELECT 'firmware', firmware_sha256, firmware_path, station, 1 FROM unit_run WHERE "
             "firmware_sha256 IS NOT NULL AND" + kWhere + "AND ended_at < $3::timestamptz"
             " UNION ALL SELECT 'isp_core', isp_core_sha256, isp_core_path, station, 1 FROM unit_run WHERE "
             "isp_core_sha256 IS NOT NULL AND" + kWhere + "AND ended_at < $3::timestamptz"
             ") x GROUP BY kind, sha256 ORDER BY 1, 5 DESC, 2",
             &rows)) {
    return false;
  }
  std::string kind;
  for (int i = 0; i < rows.rows(); ++i) {
    DigestUse d;
    d.kind = rows.text(i, 0);
    d.sha256 = rows.text(i, 1);
    d.path = rows.text(i, 2);
    const std::string stations = rows.text(i, 3);
    for (std::size_t at = 0; at <= stations.size();) {
      const std::size_t comma = std::min(stations.find(',', at), stations.size());
      if (comma > at) d.stations.push_back(stations.substr(at, comma - at));
      at = comma + 1;
    }
    d.units = rows.number(i, 4);
    d.expected = d.kind != kind;  // the first of its kind is the most used
    kind = d.kind;
    out->digests.push_back(std::move(d));
  }
  return true;
}

std::string LineSummaryJson(const LineSummary& s) {
  using nlohmann::ordered_json;
  ordered_json j = {{"since", s.since}, {"now", s.now}, {"passed", s.passed}, {"failed", s.failed}};
  j["stations"] = ordered_json::array();
  for (const StationSummary& st : s.stations) {
    ordered_json ports = ordered_json::array();
    for (const PortSummary& p : st.ports) {
      ports.push_back({{"port", p.port}, {"passed", p.passed}, {"failed", p.failed},
                       {"last", {{"unit", p.lastUnit}, {"code", p.lastCode}, {"result", p.lastResult}, {"end", p.lastEnd}}}});
    }
    j["stations"].push_back({{"station", st.station}, {"passed", st.passed}, {"failed", st.failed},
                             {"last_hour", st.lastHour}, {"last_end", st.lastEnd}, {"ports", ports}});
  }
  j["hours"] = ordered_json::array();
  for (const HourCount& h : s.hours) j["hours"].push_back({{"hour", h.hour}, {"passed", h.passed}, {"failed", h.failed}});
  j["top_failures"] = ordered_json::array();
  for (const FailureCount& f : s.topFailures) {
    j["top_failures"].push_back({{"result", f.resultName}, {"code", f.code}, {"station", f.station}, {"port", f.port},
                                 {"count", f.count}, {"last_end", f.lastEnd}});
  }
  j["last_failures"] = ordered_json::array();
  for (const RecentFailure& f : s.lastFailures) {
    j["last_failures"].push_back({{"end", f.end}, {"station", f.station}, {"port", f.port}, {"unit", f.unit},
                                  {"result", f.resultName}, {"code", f.code}});
  }
  j["digests"] = ordered_json::array();
  for (const DigestUse& d : s.digests) {
    j["digests"].push_back({{"kind", d.kind}, {"sha256", d.sha256}, {"path", d.path}, {"stations", d.stations},
                            {"units", d.units}, {"expected", d.expected}});
  }
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string FormatLineSummary(const LineSummary& s) {
  std::string out;
  char line[512];
  const auto add = [&](const char* fmt, auto... args) {
    std::snprintf(line, sizeof line, fmt, args...);
    out += line;
  };
  add("Line from %s to %s: %lld passed, %lld failed\n", s.since.c_str(), s.now.c_str(), s.passed, s.failed);
  for (const StationSummary& st : s.stations) {
    add("\nStation %s: %lld passed, %lld failed, %lld in the last hour\n", st.station.c_str(), st.passed, st.failed,
        st.lastHour);
    for (const PortSummary& p : st.ports) {
      add("  %-14s %6lld passed %6lld failed   last %s %s\n", p.port.empty() ? "-" : p.port.c_str(), p.passed,
          p.failed, p.lastUnit.c_str(), p.lastCode == 0 ? "passed" : p.lastResult.c_str());
    }
  }
  if (!s.hours.empty()) {
    out += "\nBy hour (UTC):\n";
    for (const HourCount& h : s.hours) add("  %s  %6lld passed %6lld failed\n", h.hour.c_str(), h.passed, h.failed);
  }
  if (!s.topFailures.empty()) {
    out += "\nMost frequent failures:\n";
    for (const FailureCount& f : s.topFailures) {
      add("  %5lld  %s(%d)  %s %s\n", f.count, f.resultName.c_str(), f.code, f.station.c_str(), f.port.c_str());
    }
  }
  if (!s.digests.empty()) {
    out += "\nIn use:\n";
    for (const DigestUse& d : s.digests) {
      std::string stations;
      for (const std::string& st : d.stations) stations += (stations.empty() ? "" : ", ") + st;
      add("  %-8s %.16s  %6lld units  %s%s\n", d.kind == "firmware" ? "firmware" : "ISP core", d.sha256.c_str(),
          d.units, stations.c_str(), d.expected ? "" : "   <-- UNEXPECTED");
    }
  }
  return out;
}

}  // namespace kiv::linedb
