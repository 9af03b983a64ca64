// What every step shares: the run inputs, the byte counters, the stop flags, the
// events of a step and the refresh of the reserved-area tree.
#include "app/job/job_steps.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "app/devices/device_manager.h"
#include "app/job/device_fetch.h"
#include "app/job/device_listing.h"
#include "app/job/device_writer.h"
#include "app/job/steps_util.h"
#include "app/settings/result_codes.h"
#include "common/le.h"
#include "common/pc_path.h"
#include "travox.h"

namespace kiv {

namespace fs = std::filesystem;
using namespace steps;

// The idle flag is raised only when the page is valid and a settings record was given.
JobSteps::JobSteps(const JobFrontEnd& page, SettingsRecord* settings) : page_(page), settings_(settings) {
  if (page_.valid() && settings_) SetIdleFlag(1);
}

JobSteps::~JobSteps() = default;


void JobSteps::setTreeFillers(WorkTreeFiller* workTree, RsvTreeFiller* rsvTree) {
  workTree_ = workTree;
  rsvTree_ = rsvTree;
}

void JobSteps::setLearntDevices(const DeviceList& devices) { learnt_ = devices; }

// Flags and counters are reset before the new inputs are published. The inputs are built outside
// the lock and swapped in under mu_, so a run already holding the previous pointer keeps its own
// copy.
void JobSteps::prepareRun(const ModeBlock& mode, const SelectionList& selection) {
  for (auto& f : stop_) f.store(false);
  for (auto& b : sent_) b.store(0);
  for (auto& b : received_) b.store(0);
  auto in = std::make_shared<RunInputs>();
  in->mode = mode;
  in->selection = selection;
  std::lock_guard<std::mutex> lock(mu_);
  inputs_ = std::move(in);
}

std::shared_ptr<const JobSteps::RunInputs> JobSteps::inputs() {
  std::lock_guard<std::mutex> lock(mu_);
  // A run without prepareRun() works on an empty request.
  if (!inputs_) inputs_ = std::make_shared<RunInputs>();
  // Callers get a shared pointer, so the inputs stay alive even if prepareRun() replaces them.
  return inputs_;
}

uint64_t JobSteps::bytesSent(uint32_t deviceIndex) const {
  // An index at or beyond kMaxDeviceIndex reads as 0 rather than leaving the array. Relaxed loads
  // are enough because the value feeds a display only.
  return deviceIndex < sent_.size() ? sent_[deviceIndex].load(std::memory_order_relaxed) : 0;
}

uint64_t JobSteps::bytesReceived(uint32_t deviceIndex) const {
  return deviceIndex < received_.size() ? received_[deviceIndex].load(std::memory_order_relaxed) : 0;
}

void JobSteps::requestStop(uint32_t deviceIndex) {
  // An out-of-range index is ignored.
  if (deviceIndex < stop_.size()) stop_[deviceIndex].store(true);
}

int32_t JobSteps::ended(uint32_t device, int32_t code, const std::string& title, const char* failText) const {
  if (code != KIV_SUCCESS) {
    // failText replaces only the fail line. With the title "Format Flash", a nonzero code and no
    // failText, the logged line is "Format Flash -- FAIL --".
    end(device, title, Outcome::fail, failText ? std::string(failText) : title + " -- FAIL --");
  } else {
    end(device, title, Outcome::success, title + " -- SUCCESS --");
  }
  return code;
}

// ---- modes ----

int32_t JobSteps::refreshRsvTree(uint32_t device, bool sendRepaint) {
  // Without a reserved-area tree filler there is nothing to refresh, and that counts as success.
  if (!rsvTree_) return KIV_SUCCESS;
  rsvTree_->clearDrives();
  int32_t rc = rsvTree_->fill("A:\\", device);
  // B is filled only when A succeeded. On any failure the page gets no notice.
  if (rc == KIV_SUCCESS) rc = rsvTree_->fill("B:\\", device);
  if (rc != KIV_SUCCESS) return rc;
  // sendRepaint picks page_.send over page_.post for the notice.
  if (sendRepaint) {
    page_.send([](JobPage& p) { p.rsvTreeFilled(); });
  } else {
    page_.post([](JobPage& p) { p.rsvTreeFilled(); });
  }
  return KIV_SUCCESS;
}

}  // namespace kiv
