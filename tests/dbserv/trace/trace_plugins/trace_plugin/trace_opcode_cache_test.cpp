#include "trace_opcode_cache.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gen_alloc.h"
#include "child_process.h"
#include "gen_string.h"
#include "output_capture.h"
#include "temp_dir.h"
#include "trace_special_ids.h"

namespace {

std::vector<u8> random_bytes(size_t n, u32 seed) {
  std::mt19937 engine(seed);
  std::vector<u8> bytes(n);
  for (u8 &b : bytes) b = (u8)engine();
  return bytes;
}

void write_file(const std::string &path, const std::vector<u8> &bytes) {
  FILE *f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

MemRangeInfo range(u64 addr, u64 size, u32 flags, u64 offset, const std::string &file) {
  return MemRangeInfo{addr, size, flags, 0, offset, (char *)file.c_str()};
}

// An application info of address spaces given as (aid, virtual, ranges).
struct Space {
  u64 aid;
  u8 is_virtual;
  std::vector<MemRangeInfo> ranges;
};

void describe(TraceAppInfo *app, const std::vector<Space> &spaces) {
  app->clear();
  app->as_info = new AddressSpace[spaces.size()];
  app->num_address_spaces = (i32)spaces.size();
  for (size_t i = 0; i < spaces.size(); i++) {
    AddressSpace &space = app->as_info[i];
    space._aid_tcs_id = TCS_ID::fromId64(spaces[i].aid, TCS_ENTITY_ADDRESS_SPACE, 0, 0);
    space.is_virtual = spaces[i].is_virtual;
    space.addMemoryRanges(spaces[i].ranges.data(), (i32)spaces[i].ranges.size());
  }
}

TCS_ID aid(u64 id) { return TCS_ID::fromId64(id, TCS_ENTITY_ADDRESS_SPACE, 0, 0); }

class OpcodeCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    image = random_bytes(0x6000, 12345);
    path = dir.path() + "/image.bin";
    write_file(path, image);
  }
  TempDir dir;
  std::vector<u8> image;
  std::string path;
  TraceAppInfo app;
  TraceOpcodeCache cache;
};

// The opcode as read straight from the file: the bytes the range holds at
// the address, a miss when the range or the file ends first.
struct Expected {
  bool missed;
  u32 value;
};

Expected from_file(const std::vector<u8> &image, const MemRangeInfo &r, u64 address, int size, bool big_endian) {
  if (address < r.addr || address + size > r.addr + r.size) return {true, 0};
  u32 value = 0;
  for (int i = 0; i < size; i++) {
    u64 at = r.file_offset_64 + (address - r.addr) + i;
    if (at >= image.size()) return {true, 0};
    u32 byte = image[at];
    value |= byte << (big_endian ? 8 * (size - 1 - i) : 8 * i);
  }
  return {false, value};
}

TEST_F(OpcodeCacheTest, OpcodesMatchTheFileOnSeededRandomAddresses) {
  // Two ranges at unaligned places, one running past the file's end, and
  // one without the host-file flag that must never be read.
  std::vector<MemRangeInfo> ranges = {range(0x80001010, 0x2F00, MEM_RANGE_FROM_HOST_FILE, 0x123, path),
                                      range(0x80010000, 0x2000, MEM_RANGE_FROM_HOST_FILE | 1, 0x5800, path),
                                      range(0x80020000, 0x1000, 0, 0, path)};
  describe(&app, {{0, 0, ranges}});
  for (u8 big_endian : {0, 1}) {
    cache.setAppInfo(&app, big_endian);
    std::mt19937 engine(777 + big_endian);
    for (int i = 0; i < 20000; i++) {
      const MemRangeInfo &r = ranges[engine() % ranges.size()];
      u64 address = r.addr - 8 + engine() % (r.size + 16);
      int size = (engine() & 1) ? 4 : 2;
      Expected want =
          (r.flags & MEM_RANGE_FROM_HOST_FILE) ? from_file(image, r, address, size, big_endian) : Expected{true, 0};
      u8 missed = 9;
      u32 got = size == 4 ? cache.readOpcode32(address, &missed) : cache.readOpcode16(address, &missed);
      ASSERT_EQ(missed, want.missed) << std::hex << address << " size " << size;
      ASSERT_EQ(got, want.value) << std::hex << address << " size " << size << " big " << +big_endian;
    }
  }
}

TEST_F(OpcodeCacheTest, BlocksAlignToOneKibibyteWithinTheirRange) {
  describe(&app, {{0, 0, {range(0x1010, 0x100, 4, 0, path), range(0x2000, 0x1000, 4, 0x1000, path)}}});
  cache.setAppInfo(&app, 0);
  u32 avail = 0;
  const u8 *at = cache.lookup(0x1080, &avail);
  ASSERT_NE(at, nullptr);
  EXPECT_EQ(avail, 0x90u);  // the block is [0x1010, 0x1110)
  EXPECT_EQ(*at, image[0x70]);
  at = cache.lookup(0x2000, &avail);
  EXPECT_EQ(avail, 0x400u);
  EXPECT_EQ(cache.totalBytes(), 0x500u);

  u32 len = 4;
  const u8 *joined = cache.read(0x23FE, &len);
  ASSERT_EQ(len, 4u);
  EXPECT_EQ(memcmp(joined, &image[0x13FE], 4), 0);
  len = 4;
  cache.read(0x2FFE, &len);
  EXPECT_EQ(len, 2u);
  u8 missed = 0;
  EXPECT_EQ(cache.readOpcode32(0x2FFE, &missed), 0u);
  EXPECT_EQ(missed, 1);
  EXPECT_EQ(cache.readOpcode16(0x2FFE, NULL), (u16)(image[0x1FFE] | image[0x1FFF] << 8));
  len = 5000;  // more than a block: two blocks' worth at most
  cache.read(0x2000, &len);
  EXPECT_EQ(len, 0x400u);
}

// The last range of the address space ends at 2^64 itself: its top bytes
// are read like any others.
TEST_F(OpcodeCacheTest, ARangeEndingAtTheTopOfTheAddressSpaceIsRead) {
  const u64 start = 0xFFFFFFFFFFFFF000ull;
  describe(&app, {{0, 0, {range(start, 0x1000, MEM_RANGE_FROM_HOST_FILE, 0x2000, path)}}});
  cache.setAppInfo(&app, 1);
  OutputCapture capture;
  u8 missed = 1;
  for (u64 address : {start, start + 0x800, (u64)0xFFFFFFFFFFFFFFFCull}) {
    u64 at = 0x2000 + (address - start);
    EXPECT_EQ(cache.readOpcode32(address, &missed),
              (u32)image[at] << 24 | image[at + 1] << 16 | image[at + 2] << 8 | image[at + 3])
        << std::hex << address;
    EXPECT_EQ(missed, 0) << std::hex << address;
  }
  u32 len = 8;
  cache.read(0xFFFFFFFFFFFFFFFCull, &len);
  EXPECT_EQ(len, 4u) << "nothing lies past the top";
  EXPECT_EQ(capture.joined(), "");
}

TEST_F(OpcodeCacheTest, MissesAreRetriedAndNeverRemembered) {
  std::string later = dir.path() + "/later.bin";
  describe(&app, {{0, 0, {range(0x1000, 0x100, 4, 0, later), range(0x2000, 0x100, 4, 0, "")}}});
  gen_free_and_clear((void **)&app.as_info[0].mem_range_info[1].host_exec_name);  // as a peer may send it
  cache.setAppInfo(&app, 1);
  u8 missed = 0;
  cache.readOpcode32(0x1000, &missed);
  EXPECT_EQ(missed, 1);
  cache.readOpcode32(0x2000, &missed);
  EXPECT_EQ(missed, 1);
  write_file(later, {0x12, 0x34, 0x56, 0x78});
  EXPECT_EQ(cache.readOpcode32(0x1000, &missed), 0x12345678u);
  EXPECT_EQ(missed, 0);
}

// Bytes a host file does not hold are missing, never zeros that would
// decode as instructions: a file cut short (as while it is being rewritten)
// or gone. One warning per file says why, not one per instruction.
TEST_F(OpcodeCacheTest, BytesTheHostFileDoesNotHoldAreMissing) {
  struct Case {
    const char *what;
    size_t file_bytes;  // what is left of the image; 0: no file at all
    const char *warning;
  };
  const Case cases[] = {
      {"cut inside a block", 0x1802, "4:Cannot read the opcodes at 0x1804 from the host file '%s' (the file ends before them); they are missing."},
      {"cut at a block's start", 0x1800, "4:Cannot read the opcodes at 0x1804 from the host file '%s' (the file ends before them); they are missing."},
      {"gone", 0, "4:Cannot read the opcodes at 0x1804 from the host file '%s' (No such file or directory); they are missing."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string cut = dir.path() + "/cut.bin";
    remove(cut.c_str());
    if (c.file_bytes > 0) write_file(cut, std::vector<u8>(image.begin(), image.begin() + (long)c.file_bytes));
    describe(&app, {{0, 0, {range(0x0, 0x4000, MEM_RANGE_FROM_HOST_FILE, 0, cut)}}});
    cache.setAppInfo(&app, 1);
    OutputCapture capture;
    u8 missed = 0;
    for (u64 address : {0x1804, 0x1808, 0x1c00}) {
      EXPECT_EQ(cache.readOpcode32(address, &missed), 0u) << std::hex << address;
      EXPECT_EQ(missed, 1) << std::hex << address;
    }
    char warning[512];
    snprintf(warning, sizeof warning, c.warning, cut.c_str());
    EXPECT_EQ(capture.joined(), warning);
    if (c.file_bytes >= 0x1004) {
      EXPECT_EQ(cache.readOpcode32(0x1000, &missed), (u32)image[0x1000] << 24 | image[0x1001] << 16 | image[0x1002] << 8 | image[0x1003]);
      EXPECT_EQ(missed, 0);
    }
  }
}

// A process out of descriptors (thousands of decoders in it, each with its
// own files) cannot open the host file: the opcode is missing and the
// warning says why; once a descriptor is free again the file is read.
TEST_F(OpcodeCacheTest, NoDescriptorLeftIsAMissThatSaysWhy) {
  describe(&app, {{0, 0, {range(0x1000, 0x100, MEM_RANGE_FROM_HOST_FILE, 0, path)}}});
  cache.setAppInfo(&app, 0);
  ChildResult child = run_in_child([&] {
    struct rlimit limit = {64, 64};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    std::vector<int> held;
    for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) held.push_back(fd);
    ASSERT_FALSE(held.empty());
    OutputCapture capture;
    u8 missed = 0;
    EXPECT_EQ(cache.readOpcode32(0x1000, &missed), 0u);
    EXPECT_EQ(missed, 1);
    EXPECT_EQ(capture.joined(), "4:Cannot read the opcodes at 0x1000 from the host file '" + path +
                                    "' (Too many open files); they are missing.");
    close(held.back());
    EXPECT_EQ(cache.readOpcode32(0x1000, &missed), (u32)(image[0] | image[1] << 8 | image[2] << 16 | image[3] << 24));
    EXPECT_EQ(missed, 0);
  });
  EXPECT_TRUE(child.exited && child.exit_code == 0) << child.err;
}

// Opens and closes the FIFO's writing end as soon as a reader waits in its
// open, so that a reader that blocks is let go (and reads nothing) instead
// of hanging the test; stops when told.
class FifoRescuer {
 public:
  explicit FifoRescuer(const std::string &fifo)
      : thread_([this, fifo] {
          while (!done_) {
            int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) {
              close(fd);
              return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  ~FifoRescuer() {
    done_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Only regular files are read: a FIFO without a writer would hold the
// process in its open, a device would answer bytes that are no program.
TEST_F(OpcodeCacheTest, AHostFileThatIsNoRegularFileIsAMiss) {
  std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string &name : {fifo, std::string("/dev/zero")}) {
    SCOPED_TRACE(name);
    describe(&app, {{0, 0, {range(0x1000, 0x100, 4, 0, name)}}});
    cache.setAppInfo(&app, 0);
    FifoRescuer rescuer(fifo);
    u8 missed = 0;
    cache.readOpcode32(0x1000, &missed);
    EXPECT_EQ(missed, 1);
  }
}

TEST_F(OpcodeCacheTest, TheOldestBlocksGoAboveFourMebibytes) {
  std::string big = dir.path() + "/big.bin";
  std::vector<u8> bytes(4097 * 1024);
  for (size_t i = 0; i < bytes.size(); i += 1024) bytes[i] = (u8)(i >> 10 | 1);
  write_file(big, bytes);
  describe(&app, {{0, 0, {range(0x100000, bytes.size(), 4, 0, big)}}});
  cache.setAppInfo(&app, 0);
  u32 avail;
  for (u64 block = 0; block < 4097; block++) ASSERT_NE(cache.lookup(0x100000 + block * 1024, &avail), nullptr);
  EXPECT_EQ(cache.totalBytes(), (u32)OPCODE_CACHE_LIMIT);
  remove(big.c_str());  // what is still cached no longer needs the file
  EXPECT_EQ(cache.lookup(0x100000, &avail), nullptr);
  const u8 *second = cache.lookup(0x100000 + 1024, &avail);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(*second, 1 | 1);
  EXPECT_NE(cache.lookup(0x100000 + 4096 * 1024, &avail), nullptr);
}

TEST_F(OpcodeCacheTest, AddressSpacesKeepTheirOwnBlocks) {
  std::string other = dir.path() + "/other.bin";
  write_file(other, {0xAA, 0xBB, 0xCC, 0xDD});
  describe(&app, {{0, 0, {range(0x1000, 0x100, 4, 0, path)}}, {7, 1, {range(0x1000, 4, 4, 0, other)}}});
  cache.setAppInfo(&app, 0);
  u32 kernel_word = cache.readOpcode32(0x1000, NULL);
  ASSERT_TRUE(cache.setAddressSpace(aid(7)));
  EXPECT_EQ(cache.readOpcode32(0x1000, NULL), 0xDDCCBBAAu);
  {
    OutputCapture capture;
    EXPECT_FALSE(cache.setAddressSpace(aid(9)));
    EXPECT_EQ(capture.joined(), "4:TraceOpcodeCache: Encountered unknown AddressSpace 0x9.");
  }
  EXPECT_EQ(cache.readOpcode32(0x1000, NULL), 0xDDCCBBAAu);
  remove(other.c_str());
  remove(path.c_str());
  ASSERT_TRUE(cache.setAddressSpace(TSP_AID_Kernel));
  EXPECT_EQ(cache.readOpcode32(0x1000, NULL), kernel_word);
  ASSERT_TRUE(cache.setAddressSpace(aid(7)));
  EXPECT_EQ(cache.readOpcode32(0x1000, NULL), 0xDDCCBBAAu);
  cache.setAppInfo(&app, 0);  // a new description drops every block
  u8 missed = 0;
  cache.readOpcode32(0x1000, &missed);
  EXPECT_EQ(missed, 1);
}

TEST_F(OpcodeCacheTest, WithoutASupervisorEveryReadMisses) {
  describe(&app, {{5, 1, {range(0x1000, 0x100, 4, 0, path)}}});
  OutputCapture capture;
  cache.setAppInfo(&app, 0);
  EXPECT_EQ(capture.joined(), "4:Cannot find supervisor in Trace App Info!");
  u8 missed = 0;
  cache.readOpcode32(0x1000, &missed);
  EXPECT_EQ(missed, 1);
  EXPECT_TRUE(cache.setAddressSpace(aid(5)));
  EXPECT_EQ(cache.readOpcode32(0x1000, &missed), (u32)(image[0] | image[1] << 8 | image[2] << 16 | image[3] << 24));
}

TEST_F(OpcodeCacheTest, PokedBytesFillOnlyWhatNoFileSupplies) {
  describe(&app, {{0, 0, {range(0x1000, 0x100, 4, 0, path)}}});
  cache.setAppInfo(&app, 1);
  OutputCapture capture;
  cache.poke(0x1000, &image[0], 4);
  EXPECT_TRUE(capture.messages().empty());
  u8 wrong[4] = {(u8)~image[0], 0, 0, 0};
  cache.poke(0x1000, wrong, 4);
  EXPECT_EQ(capture.joined(),
            "4:TraceOpcodeCache::poke: attempting to poke data into the opcode cache\n"
            "which does not match existing data.\n");
  u32 one = 1;
  EXPECT_EQ(cache.read(0x1000, &one)[0], image[0]);
  cache.pokeU32(0x9002, 0x11223344);
  u8 missed = 1;
  EXPECT_EQ(cache.readOpcode32(0x9002, &missed), 0x11223344u);
  EXPECT_EQ(missed, 0);
  cache.readOpcode32(0x9004, &missed);
  EXPECT_EQ(missed, 1);
}

}  // namespace
