// The process's current transport, chosen by TRAVOX_TRANSPORT ("usb", the default,
// or "sim:SOCKET_PATH") or by Sys_SetTransport.
//
// Thread rule: any thread may take the current transport; a caller keeps the
// shared_ptr for its whole operation, so a switch never pulls a transport away
// from a transfer in progress.
#pragma once

#include <memory>
#include <string>

#include "link/transport.h"

namespace travox {

std::shared_ptr<Transport> CurrentTransport();
// Makes the transport that text names current; false when text is not understood.
bool SelectTransport(const std::string& text);
// Forwards the current (and any later) transport's hotplug events to the hook.
void WatchDeviceChanges();

// The transport that talks to a kivsim listening on socketPath.
std::unique_ptr<Transport> MakeSimTransport(const std::string& socketPath);

}  // namespace travox
