// The special task and address-space identifiers of the trace core.
#ifndef TRACE_SPECIAL_IDS_H
#define TRACE_SPECIAL_IDS_H

#include "tcs_id.h"

// No task, or one the application info does not hold (thread 0xFFFFFFFF).
extern const TCS_ID TSP_TID_None;
// Kernel or exception context (thread 0xFFFFFFFE).
extern const TCS_ID TSP_TID_Kernel;
extern const TCS_ID TSP_TID_Reserved;  // thread 0xFFFFFFFD
// The kernel address space (id 0).
extern const TCS_ID TSP_AID_Kernel;
// No address space (id 0xFFFFFFFF).
extern const TCS_ID TSP_AID_Invalid;

#endif
