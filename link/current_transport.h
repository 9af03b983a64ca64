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
// From now on, hands the current (and any later) transport's hotplug events to
// watcher. The first watcher stays: a later call changes nothing.
void WatchDeviceChanges(Transport::HotplugFn watcher);

// The transport that talks to a kivsim listening on socketPath.
std::unique_ptr<Transport> MakeSimTransport(const std::string& socketPath);

}  // namespace travox
