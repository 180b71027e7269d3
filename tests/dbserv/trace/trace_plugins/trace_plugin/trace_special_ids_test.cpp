/*
 * Pins the id value, entity type, zero uniquifier and cleared host-only flag of five predefined
 * ids, and checks that the type takes part in comparison: TSP_TID_None and TSP_AID_Invalid both
 * hold 0xFFFFFFFF yet must compare unequal.
 */
#include "trace_special_ids.h"

#include <gtest/gtest.h>

namespace {

TEST(TraceSpecialIds, ValuesAndEntityTypes) {
  struct Case {
    const TCS_ID &id;
    u64 value;
    i32 type;
  } cases[] = {{TSP_TID_None, 0xFFFFFFFFull, TCS_ENTITY_THREAD},
               {TSP_TID_Kernel, 0xFFFFFFFEull, TCS_ENTITY_THREAD},
               {TSP_TID_Reserved, 0xFFFFFFFDull, TCS_ENTITY_THREAD},
               {TSP_AID_Kernel, 0, TCS_ENTITY_ADDRESS_SPACE},
               {TSP_AID_Invalid, 0xFFFFFFFFull, TCS_ENTITY_ADDRESS_SPACE}};
  for (const Case &c : cases) {
    EXPECT_EQ(c.id.getId(), c.value);
    EXPECT_EQ(c.id.getType(), c.type);
    EXPECT_EQ(c.id.getUniquifier(), 0);
    EXPECT_FALSE(c.id.isHostOnly());
  }
  EXPECT_NE(TSP_AID_Kernel, TCS_ID());
  EXPECT_NE(TSP_TID_None, TSP_AID_Invalid);
}

}  // namespace
