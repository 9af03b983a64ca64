#include "common/platform/threads.h"

namespace kiv::platform {

bool ReleaseEndedThread(std::thread&) { return false; }

}  // namespace kiv::platform
