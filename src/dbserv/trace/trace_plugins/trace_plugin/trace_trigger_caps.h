// The trigger capabilities a decoder announces in its Configure reply. The
// record owns its arrays and their texts.
#ifndef TRACE_TRIGGER_CAPS_H
#define TRACE_TRIGGER_CAPS_H

#include <stddef.h>

#include "gen_types.h"

// Describes what a decoder can trigger and filter on: plain flags and counts, plus two heap arrays
// of named events and exceptions. The class owns both arrays and their texts, so entries go in
// through its add methods and out through its clear methods.
struct TraceTriggerEvent {
  char *name = NULL;
  char *internal_name = NULL;
  char *default_value = NULL;
  u8 edge_event = 0;
  u32 simple_trigger_mask = 15;
  u32 resource_mask = 15;
};

struct TraceTriggerException {
  char *name = NULL;
  u64 address = 0;
};

// Copy construction is deleted, so a copy is made by assigning to an existing record, which
// replaces its arrays with deep copies.
class TraceTriggerCaps {
 public:
  TraceTriggerCaps();
  ~TraceTriggerCaps();
  TraceTriggerCaps(const TraceTriggerCaps &) = delete;
  TraceTriggerCaps &operator=(const TraceTriggerCaps &other);

  void clearEvents();
  void addEvent(const char *name, const char *internal_name, const char *default_value, u8 edge_event,
                u32 simple_trigger_mask, u32 resource_mask);
  void clearExceptions();
  void addException(const char *name, u64 address);

  // Must match the entries in events: it bounds both copying and freeing.
  u32 events_num;
  TraceTriggerEvent *events;
  u32 exceptions_num;
  TraceTriggerException *exceptions;
  u8 supports_triggering;
  u8 supports_filtering;
  u8 supports_pc_range_filtering;
  u8 has_counter;
  u8 has_sequencer;
  u8 supports_address_bitmasks;
  u8 supports_data_values;
  u8 supports_access_sizes;
  u8 supports_limited_access_sizes;
  u8 supports_data_bitmasks;
  u32 external_input_num;
  u32 mmd_num;
  u8 function_plus_callees_needs_delay;
  u8 use_custom_utdl;
};

#endif
