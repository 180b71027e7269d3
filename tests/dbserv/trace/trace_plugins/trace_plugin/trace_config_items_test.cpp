/*
 * Tests the list of typed configuration items: reading and setting values by type, choices by
 * index or code, list operations, and the transfer to and from a plain struct through a
 * description table. Items are found by name without regard to case, and their values are kept as
 * text which the getters interpret. Where a warning matters, an OutputCapture is opened after the
 * setup, so only messages from the calls that follow are compared. Malformed descriptions end the
 * process, so those cases run in a child process.
 */
#include "trace_config_items.h"

#include <gtest/gtest.h>
#include <stddef.h>
#include <stdlib.h>

#include <string>

#include "child_process.h"
#include "gen_string.h"
#include "output_capture.h"
#include "taken_text.h"

namespace {

const char *const kOffOn[] = {"Off", "On"};
// Runs parallel to kOffOn: "Off" has code 5 and "On" has code 7.
const u32 kCodes57[] = {5, 7};

// Building a std::string from NULL is undefined, and some cases use NULL as a value.
std::string text_or_null(const char *text) { return text != NULL ? text : "(null)"; }

TEST(TraceConfigItemsGetters, BoolIsExactlyOnIgnoringCase) {
  struct Case {
    const char *value;
    bool expected;
  } cases[] = {{"On", true}, {"ON", true}, {"on", true}, {"Off", false}, {"yes", false}, {"On ", false}, {NULL, false}};
  for (const Case &c : cases) {
    TraceConfigItems list;
    // Stored as "B" and read as "b", so every row also covers the lookup ignoring case. A trailing
    // blank in the value, in contrast, makes it false.
    list.addItem(TCI_BOOL, "B", c.value, 0);
    EXPECT_EQ(list.getBool("b"), c.expected) << text_or_null(c.value);
  }
}

// The C library's own strtoull provides the expected values. So "010" is octal 8, "-1" wraps to
// the largest u64, numbers too large stop at that same value, "09" ends before the 9 and gives 0,
// and "12junk" gives 12.
TEST(TraceConfigItemsGetters, NumReadsLikeGlibcStrtoullBaseZero) {
  const char *texts[] = {"0x10",
                         "010",
                         "10",
                         "  42",
                         "0X1f",
                         "-1",
                         "+7",
                         "18446744073709551615",
                         "18446744073709551616",
                         "0xffffffffffffffffff",
                         "09",
                         "0x",
                         "abc",
                         "",
                         "12junk"};
  for (const char *text : texts) {
    TraceConfigItems list;
    list.addItem(TCI_NUM, "N", text, 0);
    EXPECT_EQ(list.getNum("N"), (u64)strtoull(text, NULL, 0)) << text;
  }
}

// A missing value is not an error: it reads as 0 without a warning, unlike an item of the wrong
// type.
TEST(TraceConfigItemsGetters, NumOfAnItemWithoutValueIsZero) {
  TraceConfigItems list;
  list.addItem(TCI_NUM, "N", NULL, 0);
  OutputCapture capture;
  EXPECT_EQ(list.getNum("N"), 0u);
  EXPECT_TRUE(capture.messages().empty());
}

TEST(TraceConfigItemsGetters, AddedNumbersReadBack) {
  TraceConfigItems list;
  for (u64 value : {0ull, 1ull, 0xdeadbeefull, 0xffffffffffffffffull}) {
    // The first pass creates the item and the later ones only replace its value, which is why the
    // default stays at "0x0".
    list.setNum("N", value, 0);
    EXPECT_EQ(list.getNum("N"), value);
  }
  EXPECT_STREQ(list.findItem("N")->value, "0xffffffffffffffff");
  EXPECT_STREQ(list.findItem("N")->default_value, "0x0");
}

// Only an item of the wrong type causes a warning; an absent one gives the same neutral result
// silently. getString also accepts a choice, hence the longer wording of its message.
TEST(TraceConfigItemsGetters, WrongTypeWarnsAndGivesNeutralValues) {
  TraceConfigItems list;
  list.addString("S", "text", 0);
  list.addBool("B", 1, 0);
  OutputCapture capture;
  EXPECT_FALSE(list.getBool("S"));
  EXPECT_EQ(list.getNum("S"), 0u);
  EXPECT_EQ(list.getString("B"), nullptr);
  EXPECT_EQ(list.getChoiceInt("B"), 0u);
  EXPECT_FALSE(list.getBool("absent"));
  EXPECT_EQ(list.getString("absent"), nullptr);
  EXPECT_EQ(capture.joined(),
            "4:TraceConfigItems::getBool called on non-Bool item \"S\"."
            "4:TraceConfigItems::getNum called on non-Num item \"S\"."
            "4:TraceConfigItems::getString called on non-String non-Choice item \"B\"."
            "4:TraceConfigItems::getChoiceInt called on non-Choice item \"B\".");
}

// The value is matched against the choices ignoring case. Without codes the result is its index,
// with codes the entry at that index: "on" is index 1 and so gives 1 or 7. A value that is no
// choice gives 0 and a warning.
TEST(TraceConfigItemsChoices, IndexOrCodeOfTheValue) {
  struct Case {
    const char *value;
    const u32 *codes;
    u32 expected;
    const char *warning;
  } cases[] = {
      {"on", NULL, 1, ""},
      {"OFF", NULL, 0, ""},
      {"on", kCodes57, 7, ""},
      {"off", kCodes57, 5, ""},
      {"maybe", NULL, 0, "4:TraceConfigItems::getChoiceInt 'C' has invalid value 'maybe'."},
  };
  for (const Case &c : cases) {
    TraceConfigItems list;
    list.addChoice("C", 2, kOffOn, c.value, c.codes);
    OutputCapture capture;
    EXPECT_EQ(list.getChoiceInt("c"), c.expected) << c.value;
    EXPECT_EQ(capture.joined(), c.warning) << c.value;
  }
}

TEST(TraceConfigItemsChoices, ShortCodeListFromAPeerIsNeverIndexedPastItsEnd) {
  TraceConfigItems list;
  TraceConfigItem *item = list.addChoice("C", 2, kOffOn, "On", kCodes57);
  // "On" has index 1 but only one code remains, so the value counts as invalid. Code 7 can no
  // longer be set either, while code 5 still selects "Off".
  item->num_choice_ints = 1;  // as a peer may send it
  OutputCapture capture;
  EXPECT_EQ(list.getChoiceInt("C"), 0u);
  EXPECT_EQ(capture.joined(), "4:TraceConfigItems::getChoiceInt 'C' has invalid value 'On'.");
  EXPECT_FALSE(list.setChoiceInt("C", 7));
  EXPECT_TRUE(list.setChoiceInt("C", 5));
  EXPECT_STREQ(list.getString("C"), "Off");
}

TEST(TraceConfigItemsChoices, SetChoiceAcceptsOnlyAChoice) {
  TraceConfigItems list;
  // There is no item yet and no choices to create one from, so nothing is added.
  EXPECT_EQ(list.setChoice("C", "On", 0, NULL, NULL), nullptr);
  ASSERT_NE(list.setChoice("C", "On", 2, kOffOn, NULL), nullptr);
  OutputCapture capture;
  EXPECT_EQ(list.setChoice("C", "Maybe", 2, kOffOn, NULL), nullptr);
  EXPECT_EQ(capture.joined(), "4:TraceConfigItems::setChoice 'Maybe' is not a vaild value for 'C'.");
  EXPECT_STREQ(list.getString("C"), "On");
  // The value keeps the caller's spelling, "off", and not that of the matching choice.
  EXPECT_NE(list.setChoice("C", "off", 2, kOffOn, NULL), nullptr);
  EXPECT_STREQ(list.getString("C"), "off");
  EXPECT_TRUE(list.isValidChoice("C", "ON"));
  EXPECT_FALSE(list.isValidChoice("C", "x"));
  // An item that does not exist restricts nothing, so any value passes.
  EXPECT_TRUE(list.isValidChoice("absent", "x"));
}

// Codes take the place of indexes: "Coded" accepts 7 but refuses 1, though 1 is a valid index.
// Without codes, only 0 and 1 are accepted for two choices.
TEST(TraceConfigItemsChoices, SetChoiceIntByIndexOrCode) {
  TraceConfigItems list;
  list.addChoice("Plain", 2, kOffOn, "Off", NULL);
  list.addChoice("Coded", 2, kOffOn, "Off", kCodes57);
  EXPECT_TRUE(list.setChoiceInt("Plain", 1));
  EXPECT_FALSE(list.setChoiceInt("Plain", 2));
  EXPECT_FALSE(list.setChoiceInt("Plain", -1));
  EXPECT_TRUE(list.setChoiceInt("Coded", 7));
  EXPECT_FALSE(list.setChoiceInt("Coded", 1));
  EXPECT_EQ(list.getChoiceInt("Plain"), 1u);
  EXPECT_EQ(list.getChoiceInt("Coded"), 7u);
}

TEST(TraceConfigItemsChoices, ChoicesByMaskTakeTheMarkedEntriesInOrder) {
  const char *const names[] = {"A", "B", "C", "D"};
  const u32 codes[] = {10, 11, 12, 13};
  TraceConfigItems list;
  list.addChoice("C", 1, names, "A", NULL);
  OutputCapture capture;
  // 0xA has bits 1 and 3 set, so B and D remain, with their codes 11 and 13 moved down along with
  // them. The old value "A" gives way to "D".
  TraceConfigItem *item = list.setChoicesByMask("C", 4, names, "D", codes, 0xA);
  ASSERT_NE(item, nullptr);
  ASSERT_EQ(item->num_choices, 2u);
  EXPECT_STREQ(item->choices[0], "B");
  EXPECT_STREQ(item->choices[1], "D");
  EXPECT_EQ(item->choice_ints[1], 13u);
  EXPECT_STREQ(item->default_value, "D");
  EXPECT_EQ(list.getChoiceInt("C"), 13u);
  EXPECT_TRUE(capture.messages().empty());
  // The mask leaves out "A", so the new value is not among the choices. The warning names
  // getChoiceInt although the test does not call it here: setChoicesByMask reaches it itself.
  list.setChoicesByMask("C", 4, names, "A", codes, 0xA);
  EXPECT_EQ(capture.joined(), "4:TraceConfigItems::getChoiceInt 'C' has invalid value 'A'.");
}

// Names and values come from the trace server: a warning quotes at most 80
// characters of each.
TEST(TraceConfigItemsChoices, WarningsQuoteAtMostEightyCharactersOfWhatThePeerSent) {
  const std::string name(10000, 'n'), value(10000, 'v');
  const std::string quotedName = std::string(80, 'n') + "...", quotedValue = std::string(80, 'v') + "...";
  TraceConfigItems list;
  list.addChoice(name.c_str(), 2, kOffOn, value.c_str(), NULL);
  OutputCapture capture;
  list.getChoiceInt(name.c_str());
  list.setChoice(name.c_str(), value.c_str(), 2, kOffOn, NULL);
  // The name is already taken by the choice above, which brings up the third message.
  list.addString(name.c_str(), "1", 0);
  EXPECT_EQ(capture.joined(), "4:TraceConfigItems::getChoiceInt '" + quotedName + "' has invalid value '" +
                                  quotedValue + "'.4:TraceConfigItems::setChoice '" + quotedValue +
                                  "' is not a vaild value for '" + quotedName +
                                  "'.4:TraceConfigItems::addItem: there is already an item named\"" + quotedName +
                                  "\".");
}

TEST(TraceConfigItemsList, DuplicateNamesWarnAndAreAddedAllTheSame) {
  TraceConfigItems list;
  TraceConfigItem *first = list.addString("Name", "1", 0);
  OutputCapture capture;
  list.addString("NAME", "2", 1);
  EXPECT_EQ(capture.joined(), "4:TraceConfigItems::addItem: there is already an item named\"NAME\".");
  EXPECT_EQ(list.num, 2u);
  // The earlier item wins. The pointer is still good because the first add made room for 20 items,
  // so the second did not move the array.
  EXPECT_EQ(list.findItem("name"), first);
  // The last argument of addString sets both hidden and temporary.
  EXPECT_EQ(list.items[1].hidden, 1);
  EXPECT_EQ(list.items[1].temporary, 1);
}

TEST(TraceConfigItemsList, GrowsToTwentyThenDoubles) {
  TraceConfigItems list;
  for (int i = 0; i < 21; i++) {
    list.addBool(take_text(coreItemName("B", i)).value().c_str(), 0, 0);
    // The 21st item, at i = 20, is the first that does not fit.
    EXPECT_EQ(list.capacity, i < 20 ? 20u : 40u);
  }
  EXPECT_TRUE(list.removeItem("b (core 3)"));
  EXPECT_FALSE(list.removeItem("B (Core 3)"));
  EXPECT_EQ(list.num, 20u);
  // Later items move down to close the gap, so slot 3 now holds what was in slot 4 and the order
  // is kept.
  EXPECT_STREQ(list.items[3].name, "B (Core 4)");
}

TEST(TraceConfigItemsList, CopiesAreDeepAndSelfAssignmentKeepsTheList) {
  TraceConfigItems list;
  list.addChoice("C", 2, kOffOn, "On", kCodes57);
  list.addNum("N", 3, 0);
  list.gui_label = gen_strdup("Label");
  TraceConfigItems copy;
  // An item already in the target must vanish with the assignment; equals would notice it
  // otherwise.
  copy.addBool("Old", 1, 0);
  copy = list;
  // A copy has room for exactly the items it holds, not the 20 of the source.
  EXPECT_EQ(copy.capacity, 2u);
  EXPECT_TRUE(copy.equals(list));
  EXPECT_STREQ(copy.gui_label, "Label");
  EXPECT_NE(copy.gui_label, list.gui_label);
  EXPECT_NE(copy.items[0].choices[0], list.items[0].choices[0]);
  EXPECT_NE(copy.items[0].choice_ints, list.items[0].choice_ints);
  // With a count of 0 and no choices given, the value is checked against those the item already
  // has.
  copy.setChoice("C", "Off", 0, NULL, NULL);
  EXPECT_FALSE(copy.equals(list));
  EXPECT_STREQ(list.getString("C"), "On");
  TraceConfigItems &same = list;
  list = same;
  EXPECT_EQ(list.getChoiceInt("C"), 7u);
}

TEST(TraceConfigItemsList, EqualsComparesTheVisibleState) {
  struct Case {
    const char *what;
    // Lambdas without captures convert to this plain function pointer. Each one alters a single
    // field, so a failure names the field that equals overlooks.
    void (*change)(TraceConfigItem *);
  } cases[] = {
      {"hidden", [](TraceConfigItem *i) { i->hidden = 1; }},
      {"disabled", [](TraceConfigItem *i) { i->disabled = 1; }},
      {"value", [](TraceConfigItem *i) { gen_strassign(&i->value, "Off"); }},
      {"choice text", [](TraceConfigItem *i) { gen_strassign(&i->choices[1], "Yes"); }},
      {"choice code", [](TraceConfigItem *i) { i->choice_ints[0] = 6; }},
      {"type", [](TraceConfigItem *i) { i->type = TCI_STRING; }},
  };
  for (const Case &c : cases) {
    TraceConfigItems a, b;
    a.addChoice("C", 2, kOffOn, "On", kCodes57);
    // Name and value differ from the first list only in case, which equals must ignore; this
    // baseline is checked before the change.
    b.addChoice("c", 2, kOffOn, "ON", kCodes57);
    EXPECT_TRUE(a.equals(b)) << c.what;
    c.change(&b.items[0]);
    EXPECT_FALSE(a.equals(b)) << c.what;
  }
}

TEST(TraceConfigItemsList, MergeReplacesByNameAndAppendsTheRest) {
  TraceConfigItems list, other;
  list.addBool("A", 0, 0);
  list.addBool("B", 0, 0);
  other.addBool("b", 1, 0);
  other.addNum("C", 9, 0);
  // "b" matches "B" and replaces it in slot 1, spelling included, while "C" has no match and goes
  // to the end.
  list.merge(other);
  ASSERT_EQ(list.num, 3u);
  EXPECT_TRUE(list.getBool("B"));
  EXPECT_STREQ(list.items[1].name, "b");
  EXPECT_EQ(list.getNum("C"), 9u);
  // Merging a list into itself finds a match for each item, so nothing is appended.
  list.merge(list);
  EXPECT_EQ(list.num, 3u);
}

// A setter creates a missing item but does not turn an existing one into another type: setNum and
// setString return NULL on the Bool. setString does work on a choice, and there it takes text that
// is not among the choices.
TEST(TraceConfigItemsList, SettersCreateOnlyWhereTheTypeAllows) {
  TraceConfigItems list;
  EXPECT_NE(list.setBool("B", 1, 0), nullptr);
  EXPECT_EQ(list.setNum("B", 1, 0), nullptr);
  EXPECT_EQ(list.setString("B", "x", 0), nullptr);
  list.addChoice("C", 2, kOffOn, "On", NULL);
  EXPECT_NE(list.setString("C", "anything", 1), nullptr);
  EXPECT_STREQ(list.getString("C"), "anything");
  EXPECT_EQ(list.findItem("C")->hidden, 1);
  EXPECT_EQ(list.setChoices("B", 2, kOffOn, "On", NULL), nullptr);
  EXPECT_EQ(list.setHelpKey("absent", "k"), nullptr);
  EXPECT_STREQ(list.setParent("B", "C")->parent, "C");
}

TEST(TraceConfigItemsList, RequirementsAndVisibility) {
  TraceConfigItems list;
  list.addBool("Master", 1, 1);
  TraceConfigItem *free_item = list.addBool("Free", 0, 1);
  EXPECT_FALSE(list.anyVisible());
  EXPECT_TRUE(list.requirementMet(free_item));
  TraceConfigItem *dependent = list.addBool("Dependent", 0, 0);
  EXPECT_TRUE(list.anyVisible());
  // The requirement is compared ignoring case for both name and value: "master" and "ON" match the
  // item "Master" set to On.
  dependent->requires_name = gen_strdup("master");
  dependent->requires_value = gen_strdup("ON");
  EXPECT_TRUE(list.requirementMet(dependent));
  list.setBool("Master", 0, 0);
  EXPECT_FALSE(list.requirementMet(&list.items[2]));
  gen_strassign(&list.items[2].requires_name, "absent");
  // A requirement that names an absent item counts as not met.
  EXPECT_FALSE(list.requirementMet(&list.items[2]));
  list.setDisabled("Free", 1);
  // "Free" requires nothing, but a disabled item fails regardless.
  EXPECT_FALSE(list.requirementMet(list.findItem("Free")));
}

TEST(TraceConfigItemsPerCore, NamesAndFallbackToTheBaseItem) {
  char buffer[16];
  TraceConfigItems_CoreItemName("Timestamps", 2, buffer, sizeof buffer);
  // The text is cut to 15 characters so that the terminating zero still fits into the 16 bytes.
  EXPECT_STREQ(buffer, "Timestamps (Cor");
  EXPECT_EQ(take_text(coreItemName("Timestamps", 12)), "Timestamps (Core 12)");

  TraceConfigItems list;
  list.addBool("Flag", 0, 0);
  list.addBoolForCore("Flag", 1, 0, 2);
  EXPECT_TRUE(list.getBoolForCore("Flag", 2));
  // Core 1 has no item of its own, so the answer comes from the base item, which is still off.
  EXPECT_FALSE(list.getBoolForCore("Flag", 1));
  list.setBoolForCore("Flag", 1, 0, 1);  // no item for core 1: the base item
  EXPECT_TRUE(list.getBool("Flag"));
  EXPECT_EQ(list.num, 2u);
  list.setNumForCore("Count", 5, 0, 3);  // creates the base item
  EXPECT_EQ(list.getNum("Count"), 5u);
  // Unlike the setter above, which falls back to the base name, the add function creates the item
  // under the name for that core.
  list.addChoiceForCore("Mode", 2, kOffOn, "On", kCodes57, 0);
  EXPECT_EQ(list.getChoiceIntForCore("Mode", 0), 7u);
  EXPECT_NE(list.findItem("Mode (Core 0)"), nullptr);
}

// Surrounding white space is removed but the number keeps its prefix and spelling, so "010" stays
// octal. The whole remaining text has to be a number: "12 x" is refused here, whereas getNum would
// read the 12. A bare "0x" has no digits and is refused too.
TEST(TraceConfigItemsText, NormalizeNumberText) {
  struct Case {
    const char *in;
    const char *out;
  } cases[] = {{" 0x1F  ", "0x1F"}, {"12", "12"}, {"010\n", "010"}, {"12 x", NULL}, {"", NULL},
               {"  ", NULL},        {"x1", NULL}, {"0x", NULL},     {NULL, NULL}};
  for (const Case &c : cases) {
    std::optional<std::string> got = take_text(normalizeNumberText(c.in));
    if (c.out == NULL) {
      EXPECT_FALSE(got.has_value()) << text_or_null(c.in);
    } else {
      EXPECT_EQ(got, c.out) << c.in;
    }
  }
}

// The fields are 1, 4 and 8 bytes wide; kEntries repeats their offsets and sizes by hand, so a
// change here must be made there as well.
struct Options {
  u8 quiet;
  u32 mode;
  u32 depth;
  u64 base;
};

const char *const kModes[] = {"Fast", "Slow", "Auto"};
const i32 kModeCodes[] = {1, -2, 9};
// The default of a choice is an index into its names, not a code: 2 for "Mode" means "Auto", whose
// code is 9. For "Depth" the 16 is the number itself.
const TraceConfigEntry kEntries[] = {
    {"Quiet", "quiet", TCI_BOOL, 0, offsetof(Options, quiet), 1, 1, 0, NULL, NULL, "Mode", 0},
    {"Mode", "mode", TCI_CHOICE, 0, offsetof(Options, mode), 4, 2, 3, kModes, kModeCodes, NULL, 0},
    {"Depth", "depth", TCI_NUM, 0, offsetof(Options, depth), 4, 16, 0, NULL, NULL, NULL, 0},
    {"Base", "base", TCI_NUM, TCI_GROUP_HIDDEN, offsetof(Options, base), 8, 0, 0, NULL, NULL, NULL, 0},
    {"Buffer Size", "bs", TCI_STRING, 0, 0, 0, 0, 0, NULL, NULL, NULL, 0},
    {"Note", NULL, TCI_NOVALUE, 0, 0, 0, 0, 0, NULL, NULL, NULL, 1},
};
const TraceConfigDescription kDescription = {"Options", "opts", "help.opts", kEntries, 6};

TEST(TraceConfigItemsStruct, PopulateAddsEachItemOnce) {
  TraceConfigItems list;
  EXPECT_FALSE(TraceConfigItems_Populate(&list, NULL));
  ASSERT_TRUE(TraceConfigItems_Populate(&list, &kDescription));
  ASSERT_EQ(list.num, 6u);
  EXPECT_TRUE(list.getBool("Quiet"));
  EXPECT_STREQ(list.findItem("Quiet")->parent, "Mode");
  EXPECT_STREQ(list.findItem("Quiet")->config_name, "quiet");
  EXPECT_STREQ(list.getString("Mode"), "Auto");
  EXPECT_EQ(list.getChoiceInt("Mode"), 9u);
  EXPECT_EQ(list.getNum("Depth"), 16u);
  TraceConfigItem *base = list.findItem("Base");
  // An entry in TCI_GROUP_HIDDEN becomes both hidden and temporary, and its config name is not
  // carried over.
  EXPECT_EQ(base->hidden + base->temporary, 2);
  EXPECT_EQ(base->config_name, nullptr);
  EXPECT_EQ(list.findItem("Buffer Size")->hidden, 1);
  EXPECT_EQ(list.findItem("Buffer Size")->temporary, 0);
  EXPECT_EQ(list.getString("Buffer Size"), nullptr);
  EXPECT_EQ(list.findItem("Note")->temporary, 1);
  EXPECT_STREQ(list.help_key, "help.opts");
  list.setNum("Depth", 3, 0);
  // Populating again must neither duplicate items nor reset a value changed since.
  TraceConfigItems_Populate(&list, &kDescription);
  EXPECT_EQ(list.num, 6u);
  EXPECT_EQ(list.getNum("Depth"), 3u);
}

TEST(TraceConfigItemsStruct, StructRoundTripPerGroup) {
  TraceConfigItems list;
  // -2 is kept in an unsigned field and must still be recognised as the signed code of "Slow".
  Options in = {0, (u32)-2, 77, 0x123456789ull};
  ASSERT_TRUE(TraceConfigItems_FromStruct(&list, 0, &in, &kDescription));
  EXPECT_FALSE(list.getBool("Quiet"));
  EXPECT_STREQ(list.getString("Mode"), "Slow");
  // Only entries of the requested group are transferred, so "Base" appears with the second call.
  EXPECT_EQ(list.findItem("Base"), nullptr);
  TraceConfigItems_FromStruct(&list, TCI_GROUP_HIDDEN, &in, &kDescription);
  // The 9s differ from all values in the input, so a field that was not written back would be
  // noticed.
  Options out = {9, 9, 9, 9};
  OutputCapture capture;
  TraceConfigItems_ToStruct(&list, 0, &out, &kDescription);
  TraceConfigItems_ToStruct(&list, TCI_GROUP_HIDDEN, &out, &kDescription);
  EXPECT_TRUE(capture.messages().empty());
  EXPECT_EQ(out.quiet, 0);
  EXPECT_EQ(out.mode, (u32)-2);
  EXPECT_EQ(out.depth, 77u);
  EXPECT_EQ(out.base, 0x123456789ull);
  TraceConfigItems empty;
  empty.addBool("Quiet", 1, 0);
  empty.addBool("Depth", 1, 0);
  // "Mode" is missing and "Depth" is a Bool, and each gives its own warning, while "Quiet" is
  // still transferred. "Base" belongs to the other group and is not asked for.
  TraceConfigItems_ToStruct(&empty, 0, &out, &kDescription);
  EXPECT_EQ(out.quiet, 1);
  EXPECT_EQ(capture.joined(),
            "4:TraceConfigItems_ToStruct: No Config item with the name \"Mode\""
            "4:TraceConfigItems::getNum called on non-Num item \"Depth\".");
}

// A default index of 3 is one past the three choices, a width of 3 bytes is not supported, and the
// data value 5 is none of the codes 1, -2 and 9. The first is found while populating, the others
// while reading the struct.
TEST(TraceConfigItemsStruct, MalformedDescriptionsEndTheProcess) {
  const TraceConfigEntry bad_default[] = {{"Mode", NULL, TCI_CHOICE, 0, 0, 2, 3, 3, kModes, kModeCodes, NULL, 0}};
  const TraceConfigEntry bad_size[] = {{"Depth", NULL, TCI_NUM, 0, 0, 3, 0, 0, NULL, NULL, NULL, 0}};
  const TraceConfigEntry bad_code[] = {{"Mode", NULL, TCI_CHOICE, 0, 0, 2, 0, 3, kModes, kModeCodes, NULL, 0}};
  struct Case {
    const TraceConfigEntry *entry;
    bool populate;
    const char *message;
  } cases[] = {
      {bad_default, true, "TraceConfigItems_Populate: default_value out of range."},
      {bad_size, false, "TraceConfigItems_FromStruct: unsupported size."},
      {bad_code, false, "Illegal value for \"Mode\""},
  };
  for (const Case &c : cases) {
    // The faulty call ends its process with exit code 1, so it runs in a child and the parent
    // judges by that code and the error output.
    ChildResult child = run_in_child([&] {
      TraceConfigDescription description = {NULL, NULL, NULL, c.entry, 1};
      TraceConfigItems list;
      u64 data = 5;
      if (c.populate) {
        TraceConfigItems_Populate(&list, &description);
      } else {
        TraceConfigItems_FromStruct(&list, 0, &data, &description);
      }
    });
    EXPECT_TRUE(child.exited);
    EXPECT_EQ(child.exit_code, 1) << c.message;
    EXPECT_NE(child.err.find(c.message), std::string::npos) << child.err;
  }
}

}  // namespace
