// The library's vendor-command table and the other tables of the family's
// TRAVOX.ini, as Load_IniFile loaded them (their layout and reader: wire/vendor_table.h).
//
// Thread rule: the tables are written only by LoadVendorTables (start-up, before
// any device operation) and read by every operation on every thread without locks.
#pragma once

#include <cstdint>
#include <string>

#include "wire/vendor_table.h"

namespace travox {

// The process-wide tables: all zero until the first successful load.
VendorTables& Tables();

inline const VendorCommand& Command(Cmd c) { return Tables().commands[static_cast<int>(c)]; }
inline int32_t LibrarySetting(Setting s) { return Tables().settings[static_cast<int>(s)]; }
inline uint32_t Register(Reg r) { return Tables().registers[static_cast<int>(r)]; }

// Loads every table from path; 0, or 2 when the file cannot be opened (the tables
// then keep what they held).
int LoadVendorTables(const std::string& path);

}  // namespace travox
