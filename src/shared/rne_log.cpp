#include "rne_log.h"

void rne_library_loaded(void *) {}
