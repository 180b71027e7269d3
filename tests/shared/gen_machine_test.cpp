#include "gen_machine.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

TEST(GenMachineTest, DiskSpaceIsAskedOfThePathsDirectory) {
  // The file need not exist: only its directory part is asked.
  EXPECT_GT(gen_diskfree("/no-such-file-here"), 0u);
  EXPECT_EQ(gen_diskfree("/no-such-directory-here/file"), 0u);
  EXPECT_GT(gen_diskfree("relative-name"), 0u);
  EXPECT_EQ(gen_diskfree(NULL), 0u);
}

TEST(GenMachineTest, MemoryAndProcessorsAreThoseOfTheSystem) {
  EXPECT_EQ(gen_physmem(), (u64)sysconf(_SC_PHYS_PAGES) * (u64)sysconf(_SC_PAGESIZE));
  EXPECT_EQ(gen_numcpus(), (int)sysconf(_SC_NPROCESSORS_ONLN));
}

}  // namespace
