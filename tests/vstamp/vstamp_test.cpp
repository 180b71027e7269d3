#include "vstamp.h"

#include <gtest/gtest.h>

#include <string>

#include "gen_version.h"

namespace {

TEST(VstampTest, TheStampCarriesTheProjectVersionAndTheVersionFunctionsReadIt) {
  const std::string stamp = vstamp_product(2);
  const std::string version = PROJECT_VERSION_TEXT;
  EXPECT_EQ(stamp.compare(0, version.size() + 1, version + " "), 0) << stamp;
  EXPECT_GT(stamp.size(), version.size() + 2);
  EXPECT_EQ(vstamp_product(0), nullptr);

  int minor = -1;
  int patch = -1;
  int major = gen_getversion(&minor, &patch);
  EXPECT_EQ(std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch), version);
  EXPECT_STREQ(gen_getversionstring(false), stamp.c_str());
}

}  // namespace
