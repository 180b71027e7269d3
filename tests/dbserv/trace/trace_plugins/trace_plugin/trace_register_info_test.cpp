/*
 * Checks how register descriptions are read from JSON, written back and copied. Each test parses a
 * text into a Tree, passes its node to the reader and compares the record field by field, together
 * with any warning that was printed. Lists are also written out and read again, to show that the
 * defaults filled in on the first reading survive the round trip.
 */
#include "trace_register_info.h"

#include <gtest/gtest.h>

#include <string>

#include "json_parse.h"
#include "json_write.h"
#include "output_capture.h"
#include "ut_charbuffer.h"
#include "ut_string.h"

namespace {

// Owns the parsed or generated node and frees it at the end of the scope. Do not copy a Tree,
// since both copies would free the same node.
struct Tree {
  explicit Tree(const char *text) {
    UTString error;
    node = JsParse(text, error);
  }
  explicit Tree(JsNode *root) : node(root) {}
  ~Tree() { JsFree(node); }
  JsNode *node;
};

std::string text_of(const JsNode *node) {
  UTCharBuffer out;
  JsWrite(&out, node);
  return out.text();
}

struct Fields {
  const char *name;
  u32 number, fake, parent, bits, offset, external, low, high;
};

void expect_fields(const TraceRegisterInfo &r, const Fields &f, const std::string &what) {
  EXPECT_STREQ(r.name, f.name) << what;
  EXPECT_EQ(r.number, f.number) << what;
  EXPECT_EQ(r.fake, f.fake) << what;
  EXPECT_EQ(r.parent_number, f.parent) << what;
  EXPECT_EQ(r.bits, f.bits) << what;
  EXPECT_EQ(r.bit_offset, f.offset) << what;
  EXPECT_EQ(r.external_number, f.external) << what;
  EXPECT_EQ(r.low_number, f.low) << what;
  EXPECT_EQ(r.high_number, f.high) << what;
}

// Marks a register number that was not given; as JSON it is written as 4294967295.
const u32 NONE = 0xFFFFFFFFu;

TEST(TraceRegisterInfoJson, MembersOverrideTheDefaults) {
  // Parent and bit offset count only when Fake is true: the second case gives 3 and 4 but keeps
  // NONE and 0. The external number falls back to the register's own number, 5 for r1. A member of
  // the wrong type is ignored without a warning, so Bits "8" leaves 32 and Fake 1 leaves 0.
  struct Case {
    const char *json;
    Fields fields;
  } cases[] = {
      {R"({"Name":"r1","Num":5})", {"r1", 5, 0, NONE, 32, 0, 5, NONE, NONE}},
      {R"({"Name":"r1","Num":5,"Fake":false,"Parent Num":3,"Bit Offset":4,"External Num":9})",
       {"r1", 5, 0, NONE, 32, 0, 5, NONE, NONE}},
      {R"({"Name":"cu","Num":40,"Fake":true,"Parent Num":12,"Bit Offset":28,"Bits":4})",
       {"cu", 40, 1, 12, 4, 28, 40, NONE, NONE}},
      {R"({"Name":"acc","Num":7,"Fake":true,"External Num":70,"Low Num":1,"High Num":2,"Bits":64})",
       {"acc", 7, 1, NONE, 64, 0, 70, 1, 2}},
      {R"({"Name":"x","Num":1,"Bits":"8","Fake":1})", {"x", 1, 0, NONE, 32, 0, 1, NONE, NONE}},
  };
  for (const Case &c : cases) {
    Tree tree(c.json);
    ASSERT_NE(tree.node, nullptr) << c.json;
    TraceRegisterInfo record;
    OutputCapture capture;
    EXPECT_TRUE(registerInfoFromJson(&record, tree.node)) << c.json;
    EXPECT_TRUE(capture.messages().empty()) << c.json;
    expect_fields(record, c.fields, c.json);
  }
}

TEST(TraceRegisterInfoJson, NameAndNumberAreRequired) {
  // The name is checked before the number, and a single warning is given. When the number is the
  // missing one, the name is already stored in the record although the call returns false.
  struct Case {
    const char *json;
    const char *warning;
    const char *name_kept;
  } cases[] = {
      {R"({"Num":5})", "4:TraceRegisterInfo: missing name", NULL},
      {R"({"Name":7,"Num":5})", "4:TraceRegisterInfo: missing name", NULL},
      {R"({"Name":"r1"})", "4:TraceRegisterInfo: missing num", "r1"},
      {R"({"Name":"r1","Num":"5"})", "4:TraceRegisterInfo: missing num", "r1"},
      {R"([1,2])", "4:TraceRegisterInfo: missing name", NULL},
  };
  for (const Case &c : cases) {
    Tree tree(c.json);
    TraceRegisterInfo record;
    OutputCapture capture;
    EXPECT_FALSE(registerInfoFromJson(&record, tree.node)) << c.json;
    EXPECT_EQ(capture.joined(), c.warning) << c.json;
    if (c.name_kept == NULL) {
      EXPECT_EQ(record.name, nullptr) << c.json;
    } else {
      EXPECT_STREQ(record.name, c.name_kept) << c.json;
    }
  }
}

TEST(TraceRegisterInfoJson, ListsRoundTrip) {
  Tree in(R"([{"Name":"pc","Num":32},{"Name":"cu","Num":40,"Fake":true,"Parent Num":12,"Bit Offset":28,"Bits":4},)"
          R"({"Num":1},{"Name":"hi","Num":33,"Low Num":34,"High Num":35}])");
  u32 count = 0;
  OutputCapture capture;
  // The entry without a name keeps its place, so the count is 4 and the later records do not move
  // up. The caller gets an array that it has to release with delete[].
  TraceRegisterInfo *records = registerListFromJson(in.node, &count);
  ASSERT_EQ(count, 4u);
  EXPECT_EQ(capture.joined(), "4:TraceRegisterInfo: missing name");
  EXPECT_EQ(records[2].name, nullptr);
  // Writes the first two records only. Members about the parent, offset and external number appear
  // just for the fake register, and its 40 is the default from reading, as the input had no
  // External Num.
  Tree out(registerListToJson(records, 2));
  EXPECT_EQ(text_of(out.node),
            R"([ { "Name" : "pc", "Num" : 32, "Bits" : 32, "Low Num" : 4294967295, "High Num" : 4294967295 }, )"
            R"({ "Name" : "cu", "Num" : 40, "Bits" : 4, "Low Num" : 4294967295, "High Num" : 4294967295, )"
            R"("Fake" : true, "Parent Num" : 12, "Bit Offset" : 28, "External Num" : 40 } ])");
  u32 again_count = 0;
  TraceRegisterInfo *again = registerListFromJson(out.node, &again_count);
  ASSERT_EQ(again_count, 2u);
  expect_fields(again[1], {"cu", 40, 1, 12, 4, 28, 40, NONE, NONE}, "round trip");
  TraceRegisterInfo copy(records[3]);
  // A copy has its own name text, so the two records do not share one string.
  EXPECT_NE(copy.name, records[3].name);
  expect_fields(copy, {"hi", 33, 0, NONE, 32, 0, 33, 34, 35}, "copy");
  delete[] again;
  delete[] records;
}

TEST(TraceRegisterInfoJson, NoArrayGivesNoRecords) {
  for (const char *json : {"[]", "{}", "5"}) {
    Tree tree(json);
    // Starts at 9 to show that the reader sets the count to 0 itself when it finds no records.
    u32 count = 9;
    EXPECT_EQ(registerListFromJson(tree.node, &count), nullptr) << json;
    EXPECT_EQ(count, 0u);
  }
  u32 count = 9;
  EXPECT_EQ(registerListFromJson(NULL, &count), nullptr);
}

}  // namespace
