/*
 * Checks each TCI_NAME_ constant in two ways. Its text is compared letter by letter with a literal
 * written out here, and it is then looked up in a list built from those literals. A new constant
 * needs a row in the table to be covered by both checks.
 */
#include "trace_config_item_names.h"

#include <gtest/gtest.h>

#include "trace_config_items.h"

namespace {

// The texts are what the trace server sends: a changed letter would make the
// item invisible to the decoder.
const struct {
  const char *constant;
  const char *sent;
} kNames[] = {
    {TCI_NAME_BUFFER_SIZE, "Buffer Size"},
    {TCI_NAME_MINIMUM_BUFFER_SIZE, "Minimum Buffer Size"},
    {TCI_NAME_TIMESTAMPS, "Timestamps"},
    {TCI_NAME_CYCLE_ACCURATE, "Cycle Accurate"},
    {TCI_NAME_NUM_DECODERS, "Num Decoders"},
    {TCI_NAME_PLUGIN_REFORMAT, "Plugin Reformat"},
    {TCI_NAME_PLUGIN_REFORMAT_PACKET_VERIFY, "Plugin Reformat Packet Verify"},
    {TCI_NAME_TARGET_CAPABILITIES_NOT_READ, "Target Capabilities Not Read"},
    {TCI_NAME_TARGET_BYTES_PER_1000_PACKETS, "Target Bytes per 1000 Packets"},
    {TCI_NAME_INSTRUCTION_PACKETS_PER_1000_PACKETS, "Instruction Packets per 1000 Packets"},
    {TCI_NAME_RETRIEVE_ON_BUFFER_FILL_UNSUPPORTED, "Retrieve on Buffer Fill Unsupported"},
    {TCI_NAME_TRACE_CAPABILITIES_CHANGED_OK, "TraceCapabilitiesChangedOK"},
    {TCI_NAME_PLUGIN_CAN_REFORMAT, "Plugin Can Reformat"},
    {TCI_NAME_KORVO_35614, "KORVO-35614"},
    {TCI_NAME_WALL_CLOCK_SYNC, "Wall Clock Sync"},
    {TCI_NAME_TIMESTAMP_PERIOD_NUMERATOR, "Timestamp Period Numerator"},
    {TCI_NAME_TIMESTAMP_PERIOD_DENOMINATOR, "Timestamp Period Denominator"},
    {TCI_NAME_TIMESTAMPS_HOST_ENDIAN, "Timestamps Host Endian"},
    {TCI_NAME_PLUGIN_HANDLES_STAT_BEFORE_RUN, "Plugin Handles Stat Before Run"},
    {TCI_NAME_PLUGIN_SUPPORTS_INJECTED_POD_EVENT_MASK, "Plugin Supports Injected Pod Event Mask"},
    {TCI_NAME_HSST, "HSST"},
    {TCI_NAME_MULTICORE_FIRST_CORE, "Multicore First Core"},
    {TCI_NAME_MULTICORE_LAST_CORE, "Multicore Last Core"},
    {TCI_NAME_TRACE_ARCHITECTURE, "Trace Architecture"},
};

// The list is filled completely before the first lookup, so that every name competes with all the
// others.
TEST(TraceConfigItemNames, EachNamesTheItemTheTraceServerSends) {
  TraceConfigItems sent;
  for (const auto &name : kNames) {
    EXPECT_STREQ(name.constant, name.sent);
    // The name is stored as the value too, so the value shows which item a lookup found.
    sent.addString(name.sent, name.sent, 0);
  }
  // Lookups ignore case: no two names may find the same item.
  for (const auto &name : kNames) {
    const TraceConfigItem *item = sent.findItem(name.constant);
    // An assertion, because the next line reads through the pointer.
    ASSERT_NE(item, nullptr) << name.sent;
    // If two names differed only in case, findItem would return the same item for both and one
    // value would not match.
    EXPECT_STREQ(item->value, name.sent);
  }
}

}  // namespace
