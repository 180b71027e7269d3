/*
 * Checks the version stamps built into the program and the functions that read stamps. The first
 * two tests call the built-in accessors and compare them with PROJECT_VERSION_TEXT, BUILD_TREE and
 * the gen_ version functions, so their results depend on the build. The VstampReadTest cases pass
 * hand-written stamps and tables to the vstamp_read_ functions, which covers unset and
 * out-of-range input whatever was built. The tests share no state and can run in any order.
 */
#include "vstamp.h"

#include <gtest/gtest.h>

#include <string>

#include "gen_version.h"
#include "vstamp_read.h"

namespace {

TEST(VstampTest, TheStampCarriesTheProjectVersionAndTheVersionFunctionsReadIt) {
  const std::string stamp = vstamp_product(2);
  const std::string version = PROJECT_VERSION_TEXT;
  // The trailing space ends the version, so a stamp starting 2.1.01 fails when 2.1.0 is expected.
  EXPECT_EQ(stamp.compare(0, version.size() + 1, version + " "), 0) << stamp;
  EXPECT_GT(stamp.size(), version.size() + 2);

  // Starting at -1 makes a part that is never written spoil the joined text below.
  int minor = -1;
  int patch = -1;
  int major = gen_getversion(&minor, &patch);
  EXPECT_EQ(std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch), version);
  EXPECT_STREQ(gen_getversionstring(false), stamp.c_str());
}

TEST(VstampTest, TheBuiltStampsAreFixedWidthMarkedTextsAndTheDirectoryIsTheBuildTree) {
  for (const char *stamp : {vstamp_product(0), vstamp_customer(0), vstamp_directory(0), vstamp_vcinfo(0)}) {
    EXPECT_EQ(std::string(stamp).size(), 128u) << stamp;
    EXPECT_EQ(std::string(stamp, 4), "@(#)");
  }
  // rfind with position 0 can match only at the start, making this a prefix test.
  EXPECT_EQ(std::string(vstamp_directory(1)).rfind(std::string("[builddir] ") + BUILD_TREE + " ", 0), 0u)
      << vstamp_directory(1);
  EXPECT_EQ(vstamp_customer(3), nullptr);
  EXPECT_EQ(vstamp_vcinfo(3), nullptr);
  EXPECT_EQ(vstamp_word(0), 0u);
  EXPECT_EQ(vstamp_word(10), 0xFFFFFFFFu);
}

TEST(VstampReadTest, ProductIndexesGiveTheWholeStampTheUnmarkedStampAndTheVersion) {
  const char stamp[] = "@(#)product_name_22_chars 2.1.0 Thing   ";
  const char placeholder[] = "@(#)product_name_22_chars 0.0.0       ";
  const char placeholder_then_text[] = "@(#)product_name_22_chars 0.0.0 Thing ";
  // EXPECT_EQ on char pointers compares addresses, so the reader must return a pointer into the
  // caller's stamp, not a copy.
  EXPECT_EQ(vstamp_read_product(stamp, 0), stamp);
  EXPECT_EQ(vstamp_read_product(stamp, 1), stamp + 4);
  EXPECT_STREQ(vstamp_read_product(stamp, 2), "2.1.0 Thing   ");
  EXPECT_STREQ(vstamp_read_product(stamp, 3), "2.1.0 Thing   ");
  EXPECT_EQ(vstamp_read_product(stamp, 7), stamp);
  EXPECT_STREQ(vstamp_read_product(placeholder, 2), "0.0.0       ");
  // Index 3 gives null for 0.0.0 followed only by spaces, while index 2 still returns that text.
  EXPECT_EQ(vstamp_read_product(placeholder, 3), nullptr);
  EXPECT_STREQ(vstamp_read_product(placeholder_then_text, 3), "0.0.0 Thing ");
}

TEST(VstampReadTest, ALabelledStampIsUnsetWithOnlyItsLabelOrItsPlaceholder) {
  struct Case {
    const char *stamp;
    const char *placeholder;
    bool set;
  };
  // "unregistered2" begins with the placeholder yet counts as set, so a bare prefix match would be
  // wrong.
  const Case cases[] = {
      {"@(#)[builddir] /home/build   ", NULL, true},
      {"@(#)[builddir]               ", NULL, false},
      {"@(#)[customer] unregistered  ", "unregistered", false},
      {"@(#)[customer] unregistered2 ", "unregistered", true},
      {"@(#)[customer] Acme          ", "unregistered", true},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(vstamp_read_labelled(c.stamp, 1, c.placeholder), c.stamp + 4);
    EXPECT_EQ(vstamp_read_labelled(c.stamp, 3, c.placeholder), c.set ? c.stamp + 4 : nullptr) << c.stamp;
    EXPECT_EQ(vstamp_read_labelled(c.stamp, 0, c.placeholder), c.stamp);
  }
}

TEST(VstampReadTest, WordsAreBigEndianCountedFromTheEndOfTheTable) {
  // Word 0 is the last four bytes, FF FE FD FC; word 2 is the first four. With three words, 3 and
  // -1 are out of range and give all ones.
  const unsigned char table[12] = {0x01, 0x02, 0x03, 0x04, 0, 0, 0, 5, 0xFF, 0xFE, 0xFD, 0xFC};
  EXPECT_EQ(vstamp_read_word(table, 3, 0), 0xFFFEFDFCu);
  EXPECT_EQ(vstamp_read_word(table, 3, 1), 5u);
  EXPECT_EQ(vstamp_read_word(table, 3, 2), 0x01020304u);
  EXPECT_EQ(vstamp_read_word(table, 3, 3), 0xFFFFFFFFu);
  EXPECT_EQ(vstamp_read_word(table, 3, -1), 0xFFFFFFFFu);
}

}  // namespace
