// Messages of the front end's windows and pages. Jobs post or send some of them to
// the page that owns the job (refreshes, the reserved-area information, the File
// Replace question); the pages and the main window handle them. The numbers are
// those of the front end's window messages (WM_USER + 1001 to 1009); data travels
// as the message's typed payload (Message::as), never as a pointer in a parameter.
#pragma once

#include <cstdint>

#include "app/devices/messages.h"

namespace kiv {

// wParam low word: 0 both pages, 1 Basic, 2 Advanced. The pages re-read their paths.
inline constexpr uint32_t MSG_REFRESH_PATHS = kMsgUser + 1001;  // 2025
// Posted by a job to its page after a refresh of the reserved-area tree.
inline constexpr uint32_t MSG_REPAINT_ADVANCED = kMsgUser + 1002;  // 2026
// Posted by a job to its page after burns and reallocation; wParam: device index.
inline constexpr uint32_t MSG_REFRESH_RSV_TREE = kMsgUser + 1003;  // 2027
// Posted by the transfer job after a get; the working-folder tree refreshes.
inline constexpr uint32_t MSG_REFRESH_WORK_TREE = kMsgUser + 1004;  // 2028
// Posted by the transfer job after "Rsv Info"; payload: the reserved-area information.
inline constexpr uint32_t MSG_SHOW_RSV_INFO = kMsgUser + 1005;  // 2029
// Posted by the Advanced page once new sizes are accepted; no data.
inline constexpr uint32_t MSG_REALLOC_RSV = kMsgUser + 1006;  // 2030
// Sent once by the Advanced page at its start; payload: the two tree fillers.
inline constexpr uint32_t MSG_BIND_TREES = kMsgUser + 1007;  // 2031
// Sent (blocking) by a transfer-job worker to its page: wParam the length of the
// name with its terminating zero, payload the name (std::string); the result is
// one of the REPLACE_* answers below.
inline constexpr uint32_t MSG_ASK_REPLACE = kMsgUser + 1008;  // 2032
// Posted on F2; the log window clears its view.
inline constexpr uint32_t MSG_CLEAR_LOG = kMsgUser + 1009;  // 2033

// Answers to MSG_ASK_REPLACE (the File Replace dialog).
inline constexpr int REPLACE_YES = 0;
inline constexpr int REPLACE_YES_TO_ALL = 1;
inline constexpr int REPLACE_NO = 2;
inline constexpr int REPLACE_NO_TO_ALL = 3;

}  // namespace kiv
