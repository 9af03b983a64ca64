/*
 * Counts the progress steps a device's run reports and drives that run. It checks the inputs and
 * the copy names, then the ISP core, mounts the reserved area for the modes that need it, runs the
 * mode's steps, then optionally verifies by read-back and, on device 0, refreshes the
 * reserved-area tree. Each stage returns at its first failing code, so no later stage touches a
 * device that has already failed. run() reads the mode and selection from the steps' run inputs,
 * while stepsPerDevice() reads the job's current request.
 */
#include "app/job/programming_job.h"

#include "app/job/device_listing.h"
#include "app/settings/result_codes.h"
#include "common/le.h"
#include "travox.h"

namespace kiv {

uint32_t ProgrammingJob::stepsPerDevice() const {
  // Without a settings record the count is a single step.
  if (!steps_.settings()) return 1;
  const ModeBlock& mb = request_.mode;
  // v doubles the per-entry counts when any read verify is set. For Program All with 5 resource
  // entries, a non-fast verify gives 2 × (5 + 1) + 4 = 16 steps.
  const uint32_t v = mb.readVerify ? 2 : 1;
  switch (mb.mode) {
    case kModeProgramAll:
      // The fast verify counts a step per image read back and one for the firmware.
      if (mb.readVerify == kVerifyFast) return CountResourceEntries(steps_.settings()->workingPath) + 1 + 3 + 4;
      return v * (CountResourceEntries(steps_.settings()->workingPath) + 1) + 4;
    // One step per selected item plus one, doubled with verify, plus two. Three items without
    // verify give (3 + 1) + 2 = 6.
    case kModeFwPartialRsv: return v * (static_cast<uint32_t>(request_.selection.size()) + 1) + 2;
    case kModeFwOnly: return v + 1;
    case kModeRsvOnly: return v * CountResourceEntries(steps_.settings()->workingPath) + 2;
    // Seven steps without verify, ten with it.
    case kModeImages: return 3 * v + 4;
    // Mount, unmount, ISP version and reallocation count one step.
    default: return 1;
  }
}

int32_t ProgrammingJob::run(uint32_t device) {
  // An index past the per-device arrays is refused before any check runs.
  if (device >= kMaxDeviceIndex) return KIV_ERR_UNDEFINED_DEVICE;
  int32_t rc = steps_.inputCheck(true);
  if (rc != KIV_SUCCESS) return rc;
  // What the mode writes must keep its names on the unit: refused before it is touched.
  rc = steps_.copyCheck(device, *steps_.inputs());
  if (rc != KIV_SUCCESS) return rc;
  uint32_t boot = 0;
  rc = steps_.ispCheck(device, &boot);
  if (rc != KIV_SUCCESS) return rc;
  const std::shared_ptr<const JobSteps::RunInputs> in = steps_.inputs();
  const uint32_t mode = in->mode.mode;
  // The mount here is skipped when the ISP core already runs. Program All and Images also skip it,
  // since formatFlash unmounts, erases and formats the area itself. A failed mount's library code
  // becomes the run's result.
  if (boot != kBootCoreRunning && mode != kModeProgramAll && mode != kModeImages) {
    rc = NandRsvMount(device);
    if (rc != TRAVOX_OK) return rc;
  }
  // A mode that is one step of the run: its start, then its end by its code.
  auto whole = [&](const char* title, const char* failText, auto&& body) {
    steps_.begin(device, title);
    return steps_.ended(device, body(), title, failText);
  };
  switch (mode) {
    case kModeProgramAll:
    case kModeImages:
      rc = whole("Program All", nullptr, [&] { return steps_.programAll(mode, device); });
      break;
    case kModeFwPartialRsv:
      rc = whole("F/W + Partial RSV", nullptr, [&] { return steps_.fwPartialRsv(device, *in); });
      break;
    case kModeFwOnly:
      rc = whole("F/W Only", nullptr, [&] { return steps_.firmwareStep(device); });
      break;
    case kModeRsvOnly:
      // RSV Only checks the size before copying folders. Its fail line shows the settings' aSize,
      // cast to a signed 32-bit value.
      steps_.begin(device, "Judge burn size");
      rc = steps_.sizeCheck();
      if (rc != KIV_SUCCESS) {
        steps_.end(device, "Judge burn size", Outcome::fail,
            "Judge burn size -- FAIL -- RSV Size = " + std::to_string(static_cast<int32_t>(steps_.settings()->aSize)));
        break;
      }
      steps_.end(device, "Judge burn size", Outcome::success, "Judge burn size -- SUCCESS --");
      steps_.step(device);
      rc = whole("RSV Only", nullptr, [&] { return steps_.folderCopy(device); });
      break;
    case kModeMountRsv:
      rc = whole("Mount Rsv Vfs", "Mount Rsv Vfs --FAIL --", [&] { return NandRsvMount(device); });
      break;
    case kModeUnmountRsv:
      rc = whole("Unmount Rsv Vfs", "Unmount Rsv Vfs --FAIL --", [&] { return NandRsvUnMount(device); });
      break;
    case kModeIspVersion: {
      // The word at offset 4 is printed before the word at offset 0. Words 3 (offset 0) and 1
      // (offset 4) print "ISP VER:  1.3!".
      uint8_t version[8] = {};
      if (Kiv_ISPVersionGet(version, device) != TRAVOX_OK) {
        rc = KIV_ERR_ISP_INFO_GET;
        break;
      }
      steps_.line(device, "ISP VER:  " + std::to_string(LoadLe32(version + 4)) + "." + std::to_string(LoadLe32(version)) + "!");
      break;
    }
    case kModeRealloc:
      // Reallocation runs programAll without the surrounding Program All step, so only
      // programAll's inner steps report events.
      rc = steps_.programAll(mode, device);
      break;
    default:
      break;
  }
  if (rc != KIV_SUCCESS) return rc;
  // Read verify is reached only when the mode returned success.
  if (in->mode.readVerify) {
    steps_.line(device, "Read Verify...");
    steps_.begin(device, "Read Verify");
    rc = steps_.ended(device, steps_.readVerify(mode, device), "Read Verify");
    if (rc != KIV_SUCCESS) return rc;
  }
  // Only device 0 refreshes the tree, and never after F/W Only or the ISP version. A refresh
  // failure marks its step failed but leaves the run's result as success.
  if (device == 0 && mode != kModeFwOnly && mode != kModeIspVersion && steps_.rsvTree()) {
    steps_.line(device, "Update Rsv Tree... ");
    steps_.begin(device, "Update Rsv Tree");
    steps_.line(device, "Please wait ...");
    const int32_t tree = steps_.refreshRsvTree(device, true);
    steps_.end(device, "Update Rsv Tree", tree == KIV_SUCCESS ? Outcome::success : Outcome::fail);
    steps_.step(device);
  }
  return KIV_SUCCESS;
}

// ---- read verify ----

}  // namespace kiv
