// The line's summary from the database: what `kivpro-cli report --db` prints and
// the dashboard shows. Units passed and failed per station and per port with each
// port's last unit, by hour, the failures that repeat, the last failures, and the
// firmware and ISP-core digests in use (one that fewer units use than the line's
// main one is flagged: a station running an unexpected firmware stands out).
#pragma once

#include <string>
#include <vector>

#include "app/linedb/pg.h"

namespace kiv::linedb {

struct SummaryFilter {
  std::string since = "12h";  // "Nm", "Nh", "Nd" back from now, or a time PostgreSQL reads
  std::string station;        // "" for every station
};
// Whether since is one of the forms above ("" when fine, else why).
std::string CheckSince(const std::string& since);

struct PortSummary {
  std::string port;
  long long passed = 0, failed = 0;
  std::string lastUnit, lastResult, lastEnd;
  int lastCode = 0;
};
struct StationSummary {
  std::string station;
  long long passed = 0, failed = 0, lastHour = 0;
  std::string lastEnd;
  std::vector<PortSummary> ports;
};
struct HourCount {
  std::string hour;  // "2026-12-13T08:00Z"
  long long passed = 0, failed = 0;
};
struct FailureCount {
  std::string resultName, station, port, lastEnd;
  int code = 0;
  long long count = 0;
};
struct RecentFailure {
  std::string end, station, port, unit, resultName;
  int code = 0;
};
struct DigestUse {
  std::string kind;  // "firmware", "isp_core"
  std::string sha256, path;
  std::vector<std::string> stations;
  long long units = 0;
  bool expected = true;  // the kind's most used digest
};
struct LineSummary {
  std::string since, now;  // the window, UTC
  long long passed = 0, failed = 0;
  std::vector<StationSummary> stations;
  std::vector<HourCount> hours;
  std::vector<FailureCount> topFailures;
  std::vector<RecentFailure> lastFailures;
  std::vector<DigestUse> digests;
};

bool QueryLineSummary(PgConnection& db, const SummaryFilter& filter, LineSummary* out, std::string* why);
std::string LineSummaryJson(const LineSummary& summary);
std::string FormatLineSummary(const LineSummary& summary);

}  // namespace kiv::linedb
