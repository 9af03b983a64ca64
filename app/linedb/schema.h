// The line database's schema: numbered migrations, applied in order, each once, by
// `kivpro-cli db migrate`.
//
// unit_run holds one row per unit run, keyed by the record's own id, so that a
// record pushed twice is one row. The steps and the image digests stay JSON
// columns of that row: the dashboard and the summary never select on them, and one
// INSERT per record keeps a push idempotent without a second table to reconcile.
// The indexes serve the summary's queries: by time (the window of a shift or a
// --since), by station and port (each port's last unit), and the failures alone.
#pragma once

#include <string>
#include <vector>

#include "app/linedb/pg.h"

namespace kiv::linedb {

struct Migration {
  int version;
  const char* name;
  const char* sql;
};
const std::vector<Migration>& Migrations();

// Applies the migrations the database lacks, each in its own transaction, under a
// lock that makes concurrent runs wait for each other. The versions applied now in
// *applied. false with why.
bool Migrate(PgConnection& db, std::vector<int>* applied, std::string* why);

// The newest version the database has (0 for none); -1 with why when it cannot be read.
int SchemaVersion(PgConnection& db, std::string* why);

}  // namespace kiv::linedb
