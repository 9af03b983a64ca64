// What a front end asks a job to do, handed to the job before its runs start.
// The settings record holds what Kiv_Setting.ini keeps; a request holds what one
// start of a job is for.
#pragma once

#include <cstdint>
#include <string>

#include "app/settings/settings.h"

namespace kiv {

// A start of the programming job: the programming mode, read verify, and the
// files of a selective burn (F/W + Partial RSV).
struct ProgramRequest {
  ModeBlock mode;
  SelectionList selection;
};

// A start of the transfer job: its command and the item it works on, by path: a
// device path (PC text, "A:\MUSIC\ONE.WAV"; "A:", "B:", or "" for the whole
// reserved area) for the commands on the reserved-area tree, a PC path for the
// burns of the working-folder tree, nothing for the rest. The selection is what
// "burn selected" writes.
struct TransferRequest {
  uint32_t command = 0;
  std::string target;
  SelectionList selection;
};

}  // namespace kiv
