// What the library says of itself: its version and the names of its result codes.
#include "common/version.h"
#include "travox.h"

// The public header's version is the project's (the configure step checks it too).
static_assert(TRAVOX_VERSION_MAJOR == kiv::kVersionMajor && TRAVOX_VERSION_MINOR == kiv::kVersionMinor &&
                  TRAVOX_VERSION_PATCH == kiv::kVersionPatch,
              "travox.h's TRAVOX_VERSION_* differ from the project's version");

#define TRAVOX_TEXT_(x) #x
#define TRAVOX_TEXT(x) TRAVOX_TEXT_(x)

extern "C" {

TRAVOX_API const char* Travox_Version(void) {
  return TRAVOX_TEXT(TRAVOX_VERSION_MAJOR) "." TRAVOX_TEXT(TRAVOX_VERSION_MINOR) "." TRAVOX_TEXT(TRAVOX_VERSION_PATCH);
}

TRAVOX_API const char* Travox_ResultName(int code) {
  switch (code) {
#define TRAVOX_NAME(c) \
  case c:              \
    return #c
    TRAVOX_NAME(TRAVOX_OK);
    TRAVOX_NAME(TRAVOX_ERR_FILE_OPEN);
    TRAVOX_NAME(TRAVOX_ERR_ALLOC);
    TRAVOX_NAME(TRAVOX_ERR_PIPE);
    TRAVOX_NAME(TRAVOX_ERR_CONTROL);
    TRAVOX_NAME(TRAVOX_ERR_BULK_READ);
    TRAVOX_NAME(TRAVOX_ERR_SHORT);
    TRAVOX_NAME(TRAVOX_ERR_BULK_WRITE);
    TRAVOX_NAME(TRAVOX_ERR_BUSY);
    TRAVOX_NAME(TRAVOX_ERR_TIMEOUT);
    TRAVOX_NAME(TRAVOX_ERR_NO_FILE);
    TRAVOX_NAME(TRAVOX_ERR_PC_WRITE);
    TRAVOX_NAME(TRAVOX_ERR_DEVICE_REPLY);
    TRAVOX_NAME(TRAVOX_ERR_IN_USE);
#undef TRAVOX_NAME
    default:
      return "unknown";
  }
}

}  // extern "C"
