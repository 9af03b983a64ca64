// A pipe that tells the transfer hook of each of its transfers (link/hooks.h), as
// one trace line in the simulator's form (wire/transfer_trace.h).
//
// Thread rule: as the pipe it wraps: one thread at a time.
#pragma once

#include <memory>
#include <string>

#include "link/transport.h"

namespace travox {

// pipe, traced under the unit name of interfacePath (its characters 34 to 41).
std::unique_ptr<Pipe> TracedPipe(std::unique_ptr<Pipe> pipe, const std::string& interfacePath);

}  // namespace travox
