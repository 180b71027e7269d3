/*
 * Checks the initial values of the trigger capability record and how its event and exception lists
 * behave when entries are added, cleared and copied. Entries keep their order and hold their own
 * texts, so neither changing the caller's string nor clearing the source of a copy may affect
 * them.
 */
#include "trace_trigger_caps.h"

#include <gtest/gtest.h>

namespace {

TEST(TraceTriggerCaps, DefaultsAnnounceTriggeringAndFiltering) {
  TraceTriggerCaps caps;
  EXPECT_EQ(caps.events_num, 0u);
  EXPECT_EQ(caps.events, nullptr);
  EXPECT_EQ(caps.exceptions_num, 0u);
  // Summing the flags checks a group in one line: 3 means that all three are 1, given that each is
  // 0 or 1.
  EXPECT_EQ(caps.supports_triggering + caps.supports_filtering + caps.supports_pc_range_filtering, 3);
  EXPECT_EQ(caps.has_counter + caps.has_sequencer + caps.supports_address_bitmasks + caps.supports_data_values +
                caps.supports_access_sizes + caps.supports_limited_access_sizes + caps.supports_data_bitmasks +
                caps.function_plus_callees_needs_delay + caps.use_custom_utdl,
            0);
  EXPECT_EQ(caps.external_input_num + caps.mmd_num, 0u);
  TraceTriggerEvent event;
  EXPECT_EQ(event.name, nullptr);
  EXPECT_EQ(event.simple_trigger_mask, 15u);
  EXPECT_EQ(event.resource_mask, 15u);
}

TEST(TraceTriggerCaps, AddedEntriesKeepOrderAndOwnTheirTexts) {
  TraceTriggerCaps caps;
  char name[] = "first";
  caps.addEvent(name, "i1", "Off", 1, 3, 4);
  caps.addEvent("second", NULL, NULL, 0, 5, 6);
  caps.addEvent("third", "i3", "On", 0, 7, 8);
  caps.addException("Reset", 0xBFC00000ull);
  caps.addException("NMI", 0x80000180ull);
  // Changes the caller's buffer after the call; the stored name must still read "first".
  name[0] = 'X';
  ASSERT_EQ(caps.events_num, 3u);
  EXPECT_STREQ(caps.events[0].name, "first");
  EXPECT_EQ(caps.events[0].edge_event, 1);
  EXPECT_EQ(caps.events[1].internal_name, nullptr);
  EXPECT_STREQ(caps.events[2].default_value, "On");
  EXPECT_EQ(caps.events[2].resource_mask, 8u);
  ASSERT_EQ(caps.exceptions_num, 2u);
  EXPECT_STREQ(caps.exceptions[1].name, "NMI");
  EXPECT_EQ(caps.exceptions[0].address, 0xBFC00000ull);

  TraceTriggerCaps copy;
  // Gives the target an entry beforehand, so assignment must replace the list: 3 events
  // afterwards, not 4.
  copy.addEvent("old", "old", "old", 0, 0, 0);
  copy.has_counter = 0;
  caps.has_counter = 1;
  copy = caps;
  caps.clearEvents();
  caps.clearExceptions();
  EXPECT_EQ(caps.events_num + caps.exceptions_num, 0u);
  ASSERT_EQ(copy.events_num, 3u);
  EXPECT_STREQ(copy.events[1].name, "second");
  EXPECT_STREQ(copy.exceptions[0].name, "Reset");
  EXPECT_EQ(copy.has_counter, 1);
  // Self-assignment goes through a reference; releasing the old entries before copying would lose
  // them.
  const auto &itself = copy;
  copy = itself;
  EXPECT_STREQ(copy.events[2].name, "third");
}

}  // namespace
