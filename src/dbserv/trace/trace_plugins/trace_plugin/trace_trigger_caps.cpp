// Trigger capabilities: arrays that grow one place per added entry, copied
// deep.
#include "trace_trigger_caps.h"

#include "gen_alloc.h"
#include "gen_string.h"

namespace {

// Keeps a record's two owned arrays, events and exceptions, and copies them deep. Both follow one
// path: a helper copies the old entries into a block with the room asked for, duplicating their
// texts, and the record then frees its old array and takes over the new one. Each array is
// allocated for exactly its count, so adding an entry copies all the entries before it. Assignment
// goes through the same copy helpers, and the destructor clears both arrays.
void copy_event(TraceTriggerEvent *to, const TraceTriggerEvent *from) {
  *to = *from;
  // The struct copy left to sharing from's text pointers; without these duplicates both records
  // would free the same strings.
  to->name = gen_strdup(from->name);
  to->internal_name = gen_strdup(from->internal_name);
  to->default_value = gen_strdup(from->default_value);
}

// Frees the texts before the array holding their pointers, so count must be the number of filled
// entries.
void free_events(TraceTriggerEvent *events, u32 count) {
  for (u32 i = 0; i < count; i++) {
    gen_free_hook(events[i].name);
    gen_free_hook(events[i].internal_name);
    gen_free_hook(events[i].default_value);
  }
  gen_free_hook(events);
}

void free_exceptions(TraceTriggerException *exceptions, u32 count) {
  for (u32 i = 0; i < count; i++) gen_free_hook(exceptions[i].name);
  gen_free_hook(exceptions);
}

// Copies count entries into a block of room entries. room must be at least count, and the entries
// from count on are the caller's to fill. Room 0 gives NULL, which is how an empty list is stored.
TraceTriggerEvent *copy_events(const TraceTriggerEvent *events, u32 count, u32 room) {
  if (room == 0) return NULL;
  TraceTriggerEvent *copy = (TraceTriggerEvent *)gen_calloc_hook(room, sizeof(TraceTriggerEvent));
  for (u32 i = 0; i < count; i++) copy_event(&copy[i], &events[i]);
  return copy;
}

TraceTriggerException *copy_exceptions(const TraceTriggerException *exceptions, u32 count, u32 room) {
  if (room == 0) return NULL;
  TraceTriggerException *copy = (TraceTriggerException *)gen_calloc_hook(room, sizeof(TraceTriggerException));
  for (u32 i = 0; i < count; i++) {
    copy[i].name = gen_strdup(exceptions[i].name);
    copy[i].address = exceptions[i].address;
  }
  return copy;
}

}  // namespace

TraceTriggerCaps::TraceTriggerCaps()
    : events_num(0),
      events(NULL),
      exceptions_num(0),
      exceptions(NULL),
      supports_triggering(1),
      supports_filtering(1),
      supports_pc_range_filtering(1),
      has_counter(0),
      has_sequencer(0),
      supports_address_bitmasks(0),
      supports_data_values(0),
      supports_access_sizes(0),
      supports_limited_access_sizes(0),
      supports_data_bitmasks(0),
      external_input_num(0),
      mmd_num(0),
      function_plus_callees_needs_delay(0),
      use_custom_utdl(0) {}

TraceTriggerCaps::~TraceTriggerCaps() {
  clearEvents();
  clearExceptions();
}

TraceTriggerCaps &TraceTriggerCaps::operator=(const TraceTriggerCaps &other) {
  // The old arrays are cleared before the copy, so self-assignment would free the very entries it
  // is about to read.
  if (&other == this) return *this;
  clearEvents();
  clearExceptions();
  supports_triggering = other.supports_triggering;
  supports_filtering = other.supports_filtering;
  supports_pc_range_filtering = other.supports_pc_range_filtering;
  has_counter = other.has_counter;
  has_sequencer = other.has_sequencer;
  supports_address_bitmasks = other.supports_address_bitmasks;
  supports_data_values = other.supports_data_values;
  supports_access_sizes = other.supports_access_sizes;
  supports_limited_access_sizes = other.supports_limited_access_sizes;
  supports_data_bitmasks = other.supports_data_bitmasks;
  external_input_num = other.external_input_num;
  mmd_num = other.mmd_num;
  function_plus_callees_needs_delay = other.function_plus_callees_needs_delay;
  use_custom_utdl = other.use_custom_utdl;
  events = copy_events(other.events, other.events_num, other.events_num);
  events_num = other.events_num;
  exceptions = copy_exceptions(other.exceptions, other.exceptions_num, other.exceptions_num);
  exceptions_num = other.exceptions_num;
  return *this;
}

void TraceTriggerCaps::clearEvents() {
  free_events(events, events_num);
  events = NULL;
  events_num = 0;
}

void TraceTriggerCaps::addEvent(const char *name, const char *internal_name, const char *default_value, u8 edge_event,
                                u32 simple_trigger_mask, u32 resource_mask) {
  // The new array is complete before the old one is freed, so the texts passed in may belong to
  // this record's own events. With 2 events, grown has room for 3: indexes 0 and 1 are copies,
  // index 2 takes the new event.
  TraceTriggerEvent *grown = copy_events(events, events_num, events_num + 1);
  // added only borrows the caller's pointers, hence the casts; copy_event() gives the array its
  // own texts.
  TraceTriggerEvent added = {(char *)name, (char *)internal_name, (char *)default_value,
                             edge_event,   simple_trigger_mask,   resource_mask};
  copy_event(&grown[events_num], &added);
  // Saved first, because clearEvents() sets events_num to 0.
  u32 count = events_num + 1;
  clearEvents();
  events = grown;
  events_num = count;
}

void TraceTriggerCaps::clearExceptions() {
  free_exceptions(exceptions, exceptions_num);
  exceptions = NULL;
  exceptions_num = 0;
}

// Works in the same order as addEvent(): copy, fill the last place, save the count, and only then
// free the old array.
void TraceTriggerCaps::addException(const char *name, u64 address) {
  TraceTriggerException *grown = copy_exceptions(exceptions, exceptions_num, exceptions_num + 1);
  grown[exceptions_num].name = gen_strdup(name);
  grown[exceptions_num].address = address;
  u32 count = exceptions_num + 1;
  clearExceptions();
  exceptions = grown;
  exceptions_num = count;
}
