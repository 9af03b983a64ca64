/*
 * Turns the Basic page's choices into an IspDecision: disk image mode with Program All becomes
 * kModeDiskImages, and with disk image mode on the job starts only when AIMG or BIMG exists in the
 * working folder.
 */
#include "app/front/basic_rules.h"

#include <filesystem>

#include "app/settings/settings.h"

namespace kiv::front {

IspDecision DecideIsp(int radioMode, bool diskImageMode, const std::string& workingFolder) {
  IspDecision d;
  d.mode = (diskImageMode && radioMode == kProgramAll) ? kModeDiskImages : static_cast<uint32_t>(radioMode);
  if (diskImageMode) {
    std::error_code ec;
    const bool any = std::filesystem::exists(JoinPath(workingFolder, "AIMG"), ec) ||
                     std::filesystem::exists(JoinPath(workingFolder, "BIMG"), ec);
    if (!any) {
      d.refusal = kNoDiskImage;
      return d;
    }
  }
  d.start = true;
  return d;
}

}  // namespace kiv::front
