// The event log: a per-thread ring of compact binary records.
#ifndef RNE_LOG_H
#define RNE_LOG_H

// Called by the dynamic-library loader after each load; records nothing.
void rne_library_loaded(void *module);

#endif
