// C exports of the vendor-command table.
#include "link/vendor_table.h"
#include "travox.h"

extern "C" {

TRAVOX_API int Load_IniFile(const char* path) {
  if (path == nullptr) return TRAVOX_ERR_FILE_OPEN;
  return travox::LoadVendorTables(path);
}

TRAVOX_API int KivRSVDependSet(const uint32_t* values, uint32_t /*count*/) {
  if (values == nullptr) return TRAVOX_OK;  // nothing to store
  travox::Tables().swapBlocks = values[0];
  return TRAVOX_OK;
}

}  // extern "C"

extern "C" {

TRAVOX_API const char* Travox_CommandName(uint32_t i) { return travox::CommandName(static_cast<int>(i < 1000 ? i : 1000)); }

TRAVOX_API int Travox_GetCommand(uint32_t i, uint8_t* request, uint16_t* index, uint16_t* value,
                                 uint16_t* length) {
  if (i >= static_cast<uint32_t>(travox::kNamedCommands)) return -1;
  const travox::VendorCommand& c = travox::Tables().commands[i];
  if (request) *request = c.request;
  if (index) *index = c.index;
  if (value) *value = c.value;
  if (length) *length = c.length;
  return 0;
}

TRAVOX_API const char* Travox_SettingName(uint32_t i) { return travox::SettingName(static_cast<int>(i < 1000 ? i : 1000)); }
TRAVOX_API int32_t Travox_GetSetting(uint32_t i) {
  return i < static_cast<uint32_t>(travox::kSettingCount) ? travox::Tables().settings[i] : 0;
}
TRAVOX_API const char* Travox_RegisterName(uint32_t i) { return travox::RegisterName(static_cast<int>(i < 1000 ? i : 1000)); }
TRAVOX_API uint32_t Travox_GetRegister(uint32_t i) {
  return i < static_cast<uint32_t>(travox::kRegisterCount) ? travox::Tables().registers[i] : 0;
}
TRAVOX_API int32_t Travox_GetIdNumber(void) { return travox::Tables().idNumber; }
TRAVOX_API uint32_t Travox_GetSwapBlocks(void) { return travox::Tables().swapBlocks; }

}  // extern "C"
