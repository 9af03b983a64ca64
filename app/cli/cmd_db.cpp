// kivpro-cli db migrate: brings the line database's schema up to date.
#include <cstdio>
#include <string>

#include "app/cli/cli.h"
#include "app/linedb/pg.h"
#include "app/linedb/schema.h"

namespace kiv::cli {
namespace {

int Run(Context&, std::vector<std::string>& args) {
  std::string db;
  if (!TakeOption(args, "--db", db)) throw UsageError{"db: --db URL is needed"};
  if (args.size() != 1 || args[0] != "migrate") throw UsageError{"db: the command is 'migrate'"};
  args.clear();
  std::string why;
  if (!linedb::UsableConnInfo(db, &why)) throw UsageError{"db: --db: " + why};
  linedb::PgConnection connection;
  if (!connection.open(db)) {
    std::fprintf(stderr, "kivpro-cli: line database: %s\n", connection.error().c_str());
    return 1;
  }
  std::vector<int> applied;
  if (!linedb::Migrate(connection, &applied, &why)) {
    std::fprintf(stderr, "kivpro-cli: line database: %s\n", why.c_str());
    return 1;
  }
  const int version = linedb::SchemaVersion(connection, &why);
  for (int v : applied) std::printf("applied migration %d\n", v);
  std::printf("schema version %d\n", version);
  return 0;
}

const bool registered = Register({
    "db", "prepare the line database",
    "usage: kivpro-cli db --db URL migrate\n\n"
    "Applies the schema migrations the line database (PostgreSQL) lacks, each once\n"
    "and in its own transaction; several stations may run it at once. URL is what\n"
    "libpq takes: postgresql://user@host/db?sslmode=verify-full, 'host=... dbname=...'\n"
    "or 'service=NAME' (pg_service.conf). The password goes in ~/.pgpass or\n"
    "PGPASSFILE, never on the command line: a URL carrying one is refused.\n"
    "Exit status 0, 1 when the database cannot be reached or migrated, 2 for bad usage.\n",
    Run});

}  // namespace
}  // namespace kiv::cli
