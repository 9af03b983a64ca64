// The program's icons and translations are compiled into kiv_ui; this makes them
// reachable (":/icons/...", ":/i18n/...") from any executable that links it.
#pragma once

namespace kiv::ui {
void InitResources();
}  // namespace kiv::ui
