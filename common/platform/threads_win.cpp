#include "common/platform/threads.h"

#include <pthread.h>
#include <windows.h>

namespace kiv::platform {

bool ReleaseEndedThread(std::thread& t) {
  if (!t.joinable()) return false;
  // The thread's own handle is signalled once it has ended, however it ended.
  const HANDLE h = static_cast<HANDLE>(pthread_gethandle(t.native_handle()));
  if (h == nullptr || ::WaitForSingleObject(h, 0) != WAIT_OBJECT_0) return false;
  t.detach();
  return true;
}

}  // namespace kiv::platform
