#include "link/vendor_table.h"

#include "travox.h"

namespace travox {
namespace {

VendorTables g_tables{};  // zero until loaded

}  // namespace

VendorTables& Tables() { return g_tables; }

int LoadVendorTables(const std::string& path) {
  VendorTables t = g_tables;  // the two spare entries and the swap-block count stay
  const int rc = ReadVendorTables(path, t);
  if (rc == TRAVOX_OK) g_tables = t;
  return rc;
}

}  // namespace travox
