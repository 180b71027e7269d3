/*
 * Exercises the exchange in which symbol names and OSA commands are queued, handed out as lists,
 * and answered by a peer, after which the answers are looked up by name. Symbol answers depend on
 * order, since addresses carry no names and pair with the list by position, while OSA answers
 * carry their command and pair by text. The later tests cover register numbers and two free
 * functions that work from a hand-built TraceAppInfo: virtual-to-physical translation and finding
 * the task an address belongs to. Each test builds its own objects, so no state passes between
 * them.
 */
#include "trace_lookups.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gen_alloc.h"
#include "gen_string.h"
#include "json_write.h"
#include "output_capture.h"
#include "ut_charbuffer.h"

namespace {

// Takes ownership of the list: each text and then the array itself is freed, so the caller must
// not touch the pointer afterwards. The count must be the one the list was made with.
std::vector<std::string> take_texts(char **texts, u32 count) {
  std::vector<std::string> out;
  for (u32 i = 0; i < count; i++) {
    out.push_back(texts[i]);
    gen_free_hook(texts[i]);
  }
  gen_free_hook(texts);
  return out;
}

std::string json_of(const JsNode *node) {
  if (node == NULL) return "(none)";
  UTCharBuffer out;
  JsWrite(&out, node);
  return out.text();
}

TEST(TraceLookupsSymbols, AnswersArePairedNewestFirstBothWays) {
  TraceLookups lookups;
  u32 count = 77;
  // With nothing queued the count is left as it was, so 77 survives; the register list below
  // writes 0 instead.
  EXPECT_EQ(lookups.getSymbolsToLookup(&count), nullptr);
  EXPECT_EQ(count, 77u);
  lookups.addSymbolToLookup("z_first");
  lookups.addSymbolToLookup("z_second");
  lookups.addSymbolToLookup("z_first");
  u64 end = 9;
  EXPECT_EQ(lookups.getSymbolAddr("z_second", &end), 0u);  // not answered yet
  EXPECT_EQ(end, 0u);
  char **names = lookups.getSymbolsToLookup(&count);
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(take_texts(names, count), (std::vector<std::string>{"z_first", "z_second", "z_first"}));
  // Index i answers name i of the list: 0x300 goes to the newer z_first, 0x200 to z_second and
  // 0x100 to the older z_first. The lookup ignores case and stops at the newer duplicate.
  const u64 starts[] = {0x300, 0x200, 0x100};
  const u64 ends[] = {0x310, 0x220, 0x130};
  lookups.putSymbolAddresses(3, starts, ends);
  EXPECT_EQ(lookups.getSymbolAddr("Z_FIRST", &end), 0x300u);  // the newer record
  EXPECT_EQ(end, 0x310u);
  EXPECT_EQ(lookups.getSymbolAddr("z_second", NULL), 0x200u);
  OutputCapture capture;
  // An unknown name differs from an unanswered one: it returns all ones, logs a message and leaves
  // the end untouched, where the unanswered z_second gave 0 for both.
  end = 5;
  EXPECT_EQ(lookups.getSymbolAddr("z_third", &end), ~0ull);
  EXPECT_EQ(end, 5u);
  EXPECT_EQ(capture.joined(), "4:Symbol z_third not found in TracePlugin::getSymbolAddr");
}

TEST(TraceLookupsSymbols, AWrongPairCountFromThePeerIsIgnored) {
  // Two names are queued, so each of these counts is wrong. The whole answer must be dropped
  // before the arrays are read, as 0xFFFFFFFF would run far past their three entries. The earlier
  // answer stays: b is newest, so it keeps starts[0], which is 1.
  for (u32 count : {0u, 1u, 3u, 0xFFFFFFFFu}) {
    TraceLookups lookups;
    lookups.addSymbolToLookup("a");
    lookups.addSymbolToLookup("b");
    const u64 starts[] = {1, 2}, ends[] = {3, 4};
    lookups.putSymbolAddresses(2, starts, ends);
    OutputCapture capture;
    const u64 other[] = {7, 7, 7};
    lookups.putSymbolAddresses(count, other, other);
    EXPECT_EQ(capture.joined(), "4:Wrong number of address pairs in putSymbolAddresses") << count;
    EXPECT_EQ(lookups.getSymbolAddr("b", NULL), 1u) << count;
  }
}

TEST(TraceLookupsOsa, CommandsAndTheirAnswers) {
  TraceLookups lookups;
  lookups.addOsaCommand("get_task_table");
  lookups.addOsaCommand("get_task_table");
  lookups.addOsaCommand("other");
  u32 count = 0;
  // The literal 2 is needed because arguments have no fixed evaluation order: count could be read
  // before getOsaCommands sets it. The repeated command is listed once, unlike a repeated symbol.
  EXPECT_EQ(take_texts(lookups.getOsaCommands(&count), 2), (std::vector<std::string>{"other", "get_task_table"}));
  EXPECT_EQ(count, 2u);

  OsaCommand records[3];
  records[0].command = gen_strdup("get_task_table");
  records[0].response = gen_strdup("[1, 2]");
  records[1].command = gen_strdup("never_listed");
  records[1].response = gen_strdup("{}");
  records[2].command = gen_strdup("other");
  records[2].response = gen_strdup("{ \"a\" : 1 }");
  lookups.parseOsaResponses(3, records);
  EXPECT_EQ(json_of(lookups.getOsaResponse("get_task_table")), "[ 1, 2 ]");
  // Commands match by exact case, unlike symbol names.
  EXPECT_EQ(lookups.getOsaResponse("GET_TASK_TABLE"), nullptr);
  EXPECT_EQ(lookups.getOsaResponse("never_listed"), nullptr);

  // An empty response and a broken one both remove the earlier answer, but only the broken one is
  // reported, hence the single message.
  gen_strassign(&records[0].response, "");
  gen_strassign(&records[2].response, "{ \"a\" : ");
  OutputCapture capture;
  lookups.parseOsaResponses(3, records);
  EXPECT_EQ(lookups.getOsaResponse("get_task_table"), nullptr);
  EXPECT_EQ(lookups.getOsaResponse("other"), nullptr);
  ASSERT_EQ(capture.messages().size(), 1u);
  // Searching from position 0 makes this a prefix test, leaving the parser's own text after the
  // newline open.
  EXPECT_EQ(capture.messages()[0].text.rfind("Failed to parse JSON response string from \"other\" OSA command:\n", 0),
            0u);
  gen_strassign(&records[2].response, "7");
  lookups.parseOsaResponses(1, &records[2]);
  EXPECT_EQ(json_of(lookups.getOsaResponse("other")), "7");
  lookups.parseOsaResponses(1, &records[1]);  // a command without its answer keeps the old one
  EXPECT_EQ(json_of(lookups.getOsaResponse("other")), "7");
}

TEST(TraceLookupsRegisters, NumbersWithoutDuplicates) {
  TraceLookups lookups;
  u32 count = 5;
  EXPECT_EQ(lookups.getRegisterNumbers(&count), nullptr);
  EXPECT_EQ(count, 0u);
  // The second 4 is dropped and first-seen order kept, giving 4, 2, 9.
  for (u32 n : {4u, 2u, 4u, 9u}) lookups.addRegisterNumber(n);
  u32 *numbers = lookups.getRegisterNumbers(&count);
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(numbers[0], 4u);
  EXPECT_EQ(numbers[2], 9u);
  gen_free_hook(numbers);
}

TEST(TraceLookupsAddresses, VirtualToPhysicalTable) {
  TraceAppInfo app;
  app.as_info = new AddressSpace[2];
  app.num_address_spaces = 2;
  app.as_info[0]._aid_tcs_id = TCS_ID::fromId64(0, TCS_ENTITY_ADDRESS_SPACE, 0, 0);
  app.as_info[1]._aid_tcs_id = TCS_ID::fromId64(6, TCS_ENTITY_ADDRESS_SPACE, 0, 0);
  app.as_info[1].hw_pid = 3;
  app.as_info[1].is_virtual = 1;
  app.pv_map = new PvMapItem[1];
  app.num_map_items = 1;
  app.pv_map[0].region_size = 0x10000;
  app.pv_map[0].virt_start = 0x10000;
  app.pv_map[0].phys_start = 0xA0000000;
  app.pv_map[0]._aid_tcs_id = app.as_info[1]._aid_tcs_id;
  // For major 24, the bits from 25 up select a process n, matched to hardware pid n + 1. In
  // 0x04010004 they give 2, so pid 3, and the remaining 0x10004 lies 4 bytes into the mapped
  // region, giving 0xA0000004. Where no process applies, the address comes back unchanged and
  // still counts as translated; failure means a space was chosen but its map lacks the address.
  struct Case {
    u32 major;
    u8 palisador10, mva;
    u64 va, aid;
    bool translated;
    u64 pa;
  } cases[] = {
      {10, 0, 0, 0x12345678, 0, true, 0x12345678},  // kernel, not major 24
      {24, 0, 0, 0x01FFFFFF, 0, true, 0x01FFFFFF},  // process bits 0
      {24, 1, 0, 0x04010004, 0, true, 0x04010004},  // version 10 without MVA
      {24, 1, 1, 0x04010004, 0, true, 0xA0000004},  // process 2: hw pid 3
      {24, 0, 0, 0x06010004, 0, true, 0x06010004},  // process 3: no hw pid 4
      {24, 0, 0, 0x04030004, 0, false, 0},          // outside the map
      {10, 0, 0, 0x10010, 6, true, 0xA0000010},     // another address space
      {10, 0, 0, 0x30000, 6, false, 0},
  };
  for (const Case &c : cases) {
    TraceTranslation target = {&app, c.major, c.palisador10, c.mva};
    u64 pa = 0;
    EXPECT_EQ(virtualToPhysical(&target, c.va, c.aid, &pa), c.translated) << std::hex << c.va;
    if (c.translated) {
      EXPECT_EQ(pa, c.pa) << std::hex << c.va;
    }
  }
}

TEST(TraceLookupsAddresses, TaskForAddress) {
  TraceAppInfo app;
  app.as_info = new AddressSpace[1];
  app.num_address_spaces = 1;
  MemRangeInfo ranges[] = {{0x1000, 0x1000, 4, 0, 0, (char *)"/images/kernel.elf"},
                           {0x8000, 0x1000, 4, 0, 0, (char *)"/images/opcode_data"}};
  app.as_info[0].addMemoryRanges(ranges, 2);
  app.task_info = new Task[2];
  app.num_tasks = 2;
  app.task_info[0].setRaw(0, 0x8000, 0, NULL, 0);
  app.task_info[1].setRaw(0, 0x9000, 0, NULL, 0);
  u64 tid = 0;
  // This differs from the successful 0x8010 call only in the fourth argument, 0x200 instead of
  // 0x100. With a last argument of 1, even 0x999 is accepted.
  EXPECT_FALSE(taskForAddress(&app, 0x100, 0x200, 0x200, 0x8010, &tid, 0));
  EXPECT_FALSE(taskForAddress(&app, 0x100, 0x200, 0x100, 0x1010, &tid, 0));  // code of a real file
  EXPECT_TRUE(taskForAddress(&app, 0x100, 0x200, 0x100, 0x8010, &tid, 0));
  EXPECT_EQ(tid, 0x8000u);
  // 0x9FFF is the last byte of the 4096 above task 0x9000. When no task fits, the result is still
  // true with an id of 0xFFFFFFFF, so callers must check both.
  EXPECT_TRUE(taskForAddress(&app, 0x100, 0x200, 0x999, 0x9FFF, &tid, 1));
  EXPECT_EQ(tid, 0x9000u);
  EXPECT_TRUE(taskForAddress(&app, 0x100, 0x200, 0x999, 0x9000, &tid, 1));
  EXPECT_EQ(tid, 0xFFFFFFFFu);  // past task 0x8000's 4096 bytes, not above task 0x9000
  EXPECT_TRUE(taskForAddress(&app, 0x100, 0x200, 0x999, 0x20000, &tid, 1));
  EXPECT_EQ(tid, 0xFFFFFFFFu);
}

}  // namespace
