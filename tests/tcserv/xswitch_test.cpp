/*
 * Checks the table of switch names and default values, the lookups between names and numbers, and
 * the implications that let one switch change others. The table tests run in the test process and
 * reset the global arrays first. The implication tests run in child processes, because they may
 * set QZT_VAL_CFG_DIR: each writes switch values directly, calls xswitch_apply_implications()
 * once, and then compares the switches, the environment and the requests made to the router proxy.
 */
#include "xswitch.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "child_process.h"
#include "output_capture.h"
#include "tcs_services.h"

namespace {

class XSwitchTable : public ::testing::Test {
 protected:
  void SetUp() override { xswitch_init_defaults(); }
};

// The totals catch an entry that is lost, added or shifted. The 9 switches that are on without a
// name are included in the 2749.
TEST_F(XSwitchTable, KeepsItsShape) {
  int named = 0, on = 0, onUnnamed = 0, lastNamed = -1;
  std::set<std::string> folded;
  for (int n = 0; n < XSWITCH_COUNT; n++) {
    const char *name = xswitch_names[n];
    if (xswitch_values[n] != 0) on++;
    if (name == nullptr) {
      if (xswitch_values[n] != 0) onUnnamed++;
      continue;
    }
    named++;
    lastNamed = n;
    std::string text = name;
    EXPECT_GE(text.size(), 2u) << n;
    EXPECT_LE(text.size(), 50u) << n;
    // A name made of digits alone could not be told from a switch number by xswitch_lookup().
    EXPECT_NE(text.find_first_not_of("0123456789"), std::string::npos) << n;
    EXPECT_EQ(text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_"),
              std::string::npos)
        << n;
    for (char &c : text) c = (char)tolower((unsigned char)c);
    // Lookup ignores case, so two names that differ only in case would leave one of them
    // unreachable.
    EXPECT_TRUE(folded.insert(text).second) << "two names equal ignoring case: " << name;
  }
  EXPECT_EQ(named, 3340);
  EXPECT_EQ(on, 2749);
  EXPECT_EQ(onUnnamed, 9);
  EXPECT_EQ(lastNamed, 4730);
  EXPECT_NE(xswitch_names[0], nullptr);
}

TEST_F(XSwitchTable, TheSwitchesThisProgramUsesHaveTheirNamesAndDefaults) {
  struct Row {
    int number;
    const char *name;
    u8 value;
  } rows[] = {
      {187, "dashRunFixes", 0},
      {188, "DashRunStateFixes", 0},
      {219, "UseFaultpostForSignals", 0},
      {787, "IntVal", 0},
      {1366, "AbortReconOnFailedIndirectBranch", 0},
      {1558, "NoCfgHack", 0},
      {2438, "GenericZEPHYNETraceTaskAwareness", 1},
      {3085, "NewTracePluginShm", 1},
      {3185, "ZephTraceDelayTid", 1},
      {3186, "ZephTraceKernelRescheduleTid", 1},
  };
  for (const Row &row : rows) {
    EXPECT_STREQ(xswitch_names[row.number], row.name);
    EXPECT_EQ(xswitch_values[row.number], row.value) << row.number;
  }
  // The nine numbers from 111 to the end of the list are the switches that are on but have no
  // name; their missing names are checked below.
  for (int n : {202,  203,  341,  507,  701,  708,  928,  929,  1528, 1536, 1539, 1781, 2186,
                2187, 2188, 2189, 2226, 2321, 2322, 2508, 2988, 3058, 3264, 3265, 3311, 3312,
                3337, 3476, 4363, 4392, 111,  161,  198,  266,  325,  330,  349,  417,  429})
    EXPECT_EQ(xswitch_values[n], 1) << n;
  for (int n : {189,  381,  514,  515,  619,  707,  778,  797,  930,  1005, 1020, 1028,
                1173, 1271, 1297, 1298, 1299, 1497, 1782, 2069, 2919, 4364, 4393})
    EXPECT_EQ(xswitch_values[n], 0) << n;
  for (int n : {111, 161, 198, 266, 325, 330, 349, 417, 429}) EXPECT_EQ(xswitch_names[n], nullptr) << n;
  // 4730 is the last named switch, so the slots after it must be empty and off.
  for (int n = 4731; n < XSWITCH_COUNT; n++) {
    EXPECT_EQ(xswitch_names[n], nullptr) << n;
    EXPECT_EQ(xswitch_values[n], 0) << n;
  }
}

// Resetting covers the names as well as the values, and also slots for which the table has no
// entry, such as the last one, 4799.
TEST_F(XSwitchTable, DefaultsReplaceEarlierValues) {
  xswitch_values[3085] = 0;
  xswitch_values[4799] = 1;
  xswitch_names[4799] = "Stale";
  xswitch_init_defaults();
  EXPECT_EQ(xswitch_values[3085], 1);
  EXPECT_EQ(xswitch_values[4799], 0);
  EXPECT_EQ(xswitch_names[4799], nullptr);
}

// A number may have leading zeros and trailing white space, but no sign and no leading blank
// before its digits; a name allows no trailing blank. Text made only of white space gives 0. The
// range check has to work on the full value: 4294967297 is 2^32 + 1 and must not come out as
// switch 1. Failure is -1, since 0 is a valid number.
TEST_F(XSwitchTable, LookupByNumberOrName) {
  std::string firstName = xswitch_names[0];
  std::string shouted = "NEWTRACEPLUGINSHM";
  struct Case {
    const char *text;
    int number;
  } cases[] = {
      {"0", 0},
      {"4799", 4799},
      {"4800", -1},
      {"12 ", 12},
      {"12\t\n\v\f\r", 12},
      {" 12", -1},
      {"+5", -1},
      {"-1", -1},
      {"12a", -1},
      {"   ", 0},
      {"\v", 0},
      {"newtracepluginshm", 3085},
      {shouted.c_str(), 3085},
      {"IntVal ", -1},
      {firstName.c_str(), 0},
      {"4294967297", -1},  // would wrap to 1 in 32 bits
      {"4294967296", -1},
      {"00000000000000000000012", 12},
      {"99999999999999999999999999", -1},
      {"", -1},
      {nullptr, -1},
  };
  for (const Case &c : cases) EXPECT_EQ(xswitch_lookup(c.text), c.number) << (c.text ? c.text : "NULL");
}

// Number 0 gives null although the table holds a name for it and xswitch_lookup() finds it.
// Out-of-range numbers and unnamed switches give null as well.
TEST_F(XSwitchTable, NamesByNumber) {
  EXPECT_EQ(xswitch_name(0), nullptr);
  EXPECT_EQ(xswitch_name(-1), nullptr);
  EXPECT_EQ(xswitch_name(4800), nullptr);
  EXPECT_EQ(xswitch_name(111), nullptr);
  EXPECT_STREQ(xswitch_name(3085), "NewTracePluginShm");
  EXPECT_EQ(xswitch_lookup(xswitch_name(4730)), 4730);
}

// The router proxy as the implications see it: it records the variables it
// is asked to set.
class RecordingProxy : public RouterProxyService {
 public:
  u8 isLaunchedByServiceRouter() override { return 1; }
  void setEnvironmentVariable(const char *name, const char *value) override {
    requests.push_back(std::string(name) + "=" + value);
  }
  std::vector<std::string> requests;
};

// Describes one run: the switches to change from their defaults, the values expected afterwards,
// and whether the directory variable is expected to be set. Switches in neither expectation list
// are not checked.
struct Scenario {
  const char *what;
  std::vector<int> turnOn, turnOff;
  std::vector<int> expectOn, expectOff;
  bool setsValCfgDir;
};

// Each scenario in a fresh process, since the implications may set an
// environment variable.
void run_scenario(const Scenario &s, bool withProxy) {
  run_in_child([&] {
    // A value inherited from the test's own environment would be kept by the implications and hide
    // whether they set one.
    unsetenv("QZT_VAL_CFG_DIR");
    xswitch_init_defaults();
    RecordingProxy proxy;
    if (withProxy) router_proxy_service = &proxy;
    // The values are written straight into the array, so that the single call below is what runs
    // the implications.
    for (int n : s.turnOn) xswitch_values[n] = 1;
    for (int n : s.turnOff) xswitch_values[n] = 0;
    xswitch_apply_implications();
    for (int n : s.expectOn) EXPECT_EQ(xswitch_values[n], 1) << s.what << ": " << n;
    for (int n : s.expectOff) EXPECT_EQ(xswitch_values[n], 0) << s.what << ": " << n;
    const char *dir = getenv("QZT_VAL_CFG_DIR");
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    std::string expected = std::string(cwd) + "/val_cfg";
    if (s.setsValCfgDir) {
      ASSERT_NE(dir, nullptr) << s.what;
      EXPECT_EQ(dir, expected) << s.what;
      if (withProxy) {
        // The proxy must be asked exactly once, with the same path that was put into this
        // process's environment.
        EXPECT_EQ(proxy.requests, std::vector<std::string>{"QZT_VAL_CFG_DIR=" + expected});
      }
    } else {
      EXPECT_EQ(dir, nullptr) << s.what;
      EXPECT_TRUE(proxy.requests.empty()) << s.what;
    }
    router_proxy_service = nullptr;
  });
}

TEST(XSwitchImplications, RulesInTheirOrder) {
  // The defaults differ from switch to switch, so an "off" entry is often the telling one: 701
  // starts on and 1299 turns it off by way of 187. Order matters too, as with 787 and 381, where
  // 1005 ends up off although an earlier step turns it on. The scenarios that end with 188 on
  // expect the directory to be set, except where 1558 prevents it.
  const Scenario scenarios[] = {
      {"defaults alone",
       {},
       {},
       {1173, 778, 1539, 2988, 3311, 3337, 928, 3264, 701},
       {203, 3265, 188, 2069, 1005, 1366},
       false},
      {"1299 turns on 187, which runs the second step",
       {1299},
       {},
       {187, 1297, 1298, 1028, 188, 1366, 2069, 1005, 189, 1173},
       {2919, 202, 341, 2321, 2322, 701, 2508, 1528, 3476, 4392},
       true},
      {"787 with 381: 1005 on, then off again",
       {787, 381},
       {},
       {188, 701, 2186, 2187, 2188, 930},
       {1005, 507, 515, 1028},
       true},
      {"787 without 2189", {787}, {2189}, {1005, 701, 930}, {2186, 2187, 2188, 507, 515}, true},
      {"787 with 514 and 619", {787, 514, 619, 515}, {}, {507, 515}, {930}, true},
      {"187 with 797 and 4393, 708", {187, 797, 4393, 708, 188}, {}, {4392, 707, 1028}, {189, 701, 1005}, true},
      {"188 and 1497 without 787", {188, 1497}, {}, {930, 2069}, {507, 515, 1781}, true},
      {"1782 wins over 188", {188, 1782}, {}, {1781}, {}, true},
      {"NoCfgHack keeps the directory", {188, 1558}, {}, {2069}, {1781}, false},
      {"4364 after step 2", {187, 4364}, {}, {188}, {1005}, true},
      {"1271 after step 2", {187, 1271}, {}, {1528}, {}, true},
      {"fourth step clears", {3265}, {1536, 2226, 3312}, {}, {1539, 2988, 3264}, false},
      {"3058 and 929", {3058, 929}, {928}, {1020, 928}, {}, false},
  };
  for (const Scenario &s : scenarios) {
    // Run without a proxy as well, since the implications must work while router_proxy_service is
    // null.
    run_scenario(s, false);
    run_scenario(s, true);
  }
}

// Switch 188 alone would set the variable to the val_cfg directory. A value that is already there
// wins, and the proxy is not asked to set anything either.
TEST(XSwitchImplications, AnExistingDirectoryVariableIsKept) {
  run_in_child([] {
    setenv("QZT_VAL_CFG_DIR", "/elsewhere", 1);
    RecordingProxy proxy;
    router_proxy_service = &proxy;
    xswitch_init_defaults();
    xswitch_values[188] = 1;
    xswitch_apply_implications();
    EXPECT_STREQ(getenv("QZT_VAL_CFG_DIR"), "/elsewhere");
    EXPECT_TRUE(proxy.requests.empty());
    router_proxy_service = nullptr;
  });
}

}  // namespace
