#include "app/settings/library_setup.h"

#include "travox.h"

namespace kiv {

int ApplyToLibrary(const SettingsRecord& record, const std::string& travoxPath) {
  const uint32_t swapBlocks = record.swapBlocks;
  KivRSVDependSet(&swapBlocks, 1);
  return Load_IniFile(travoxPath.c_str()) != 0 ? 1 : 0;
}

}  // namespace kiv
