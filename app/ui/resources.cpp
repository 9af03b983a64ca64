/*
 * Registers the compiled-in resources; the static local makes later calls do nothing.
 */
#include "app/ui/resources.h"

#include <QtGlobal>

static void InitKivResources() {
  Q_INIT_RESOURCE(kivpro);
  Q_INIT_RESOURCE(i18n);
}

namespace kiv::ui {
void InitResources() {
  static const bool done = (InitKivResources(), true);
  (void)done;
}
}  // namespace kiv::ui
