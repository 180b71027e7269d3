/*
 * Each static call tests the hook pointer at the moment it runs and passes its argument straight
 * on, so the hooks must be set before the first call that needs a tracker.
 */
#include "zephyne_task_tracker.h"

#include <stddef.h>

const ZephyneTaskTrackerHooks *zephyne_task_tracker_hooks;

void ZephyneTaskTracker::registerSymbols(TracePlugin *plugin) {
  if (zephyne_task_tracker_hooks != NULL) zephyne_task_tracker_hooks->register_symbols(plugin);
}

bool ZephyneTaskTracker::isKernelInstrumented(TracePlugin *plugin) {
  return zephyne_task_tracker_hooks != NULL && zephyne_task_tracker_hooks->is_kernel_instrumented(plugin);
}

ZephyneTaskTracker *ZephyneTaskTracker::create(TracePlugin *plugin) {
  return zephyne_task_tracker_hooks != NULL ? zephyne_task_tracker_hooks->create(plugin) : NULL;
}
