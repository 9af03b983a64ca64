// The front end's hooks: device change, operator messages, progress texts.
//
// Thread rule: the setters may be called from any thread; each hook is called on
// the thread of the event (a transport thread, or the transfer's own thread) and
// may be replaced meanwhile: a call in progress keeps the hook it started with.
#pragma once

#include <string>

namespace travox {

void NotifyDeviceChange(bool arrived, const std::string& interfacePath);
// Shows a message to the operator; without a hook it goes to stderr.
int ShowMessage(const char* text, const char* caption);
// Sets the text of a progress window; a null window loses the text.
void ShowProgressText(void* window, const char* text);
// Whether a transfer hook is set, and the line of one transfer to it.
bool TransfersTraced();
void TraceTransfer(const std::string& line);

}  // namespace travox
