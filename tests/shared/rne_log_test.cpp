#include "rne_log.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "plat_clock.h"
#include "realtime_bracket.h"
#include "temp_dir.h"

#if defined(__SANITIZE_ADDRESS__)
#define RNE_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RNE_TEST_ASAN 1
#endif
#endif
#ifdef RNE_TEST_ASAN
// From the sanitizer runtime; GCC ships no header for it.
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

// The allocation-failure test needs a failed allocation to come back as NULL
// rather than end the process.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

typedef std::vector<u32> Words;

// A time stamp the tests control: low word 0xA1B2C3D4, high word 1.
const u64 fixed_stamp = 0x00000001A1B2C3D4ull;
const u32 stamp_low = 0xA1B2C3D4u;

std::atomic<u64> fake_stamp{fixed_stamp};
u64 read_fake_stamp(void) { return fake_stamp.load(); }

// The event log keeps process-wide state, so every test records in a child
// of its own; the test process itself never records. A child that hangs is
// ended by an alarm.
ChildResult in_fresh_process(const std::function<void()> &body) {
  ChildResult child = run_in_child([&] {
    alarm(60);
    rne_tsc_hook = read_fake_stamp;
    body();
  });
  EXPECT_TRUE(child.exited) << "ended by signal " << child.signal << "\n" << child.out << child.err;
  EXPECT_EQ(child.exit_code, 0) << child.out << child.err;
  return child;
}

Words words_between(const u8 *from, const u8 *to) {
  Words words((size_t)(to - from) / 4);
  if (!words.empty()) memcpy(words.data(), from, words.size() * 4);
  return words;
}

// The words one call adds to the calling thread's log, which must exist.
Words recorded_by(RneThreadLog *log, const std::function<void()> &write) {
  const u8 *before = log->write_pointer;
  write();
  return words_between(before, log->write_pointer);
}

RneThreadLog *current_log(void) { return rne_log_valueflag(0, 0); }

// The words of a packed text: the kept characters, a NUL, NULs to a whole word.
Words packed(const std::string &kept) {
  std::string bytes = kept;
  bytes.resize((kept.size() / 4 + 1) * 4, '\0');
  Words words(bytes.size() / 4);
  memcpy(words.data(), bytes.data(), bytes.size());
  return words;
}

Words concat(std::initializer_list<Words> parts) {
  Words all;
  for (const Words &part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

u32 buffer_size(const RneThreadLog *log) { return (u32)(log->write_limit - log->base) + RNE_RECORD_ROOM; }

std::string dump_name(const std::string &dir, u32 thread_id) { return dir + "/" + std::to_string(thread_id) + ".rne"; }

u32 this_thread_id(void) { return (u32)syscall(SYS_gettid); }

// A dump file taken apart field by field at the offsets of its layout.
struct Dump {
  std::vector<u8> bytes;
  u8 at8(size_t offset) const { return bytes[offset]; }
  u32 at32(size_t offset) const {
    return (u32)bytes[offset] | (u32)bytes[offset + 1] << 8 | (u32)bytes[offset + 2] << 16 | (u32)bytes[offset + 3] << 24;
  }
  u64 at64(size_t offset) const { return (u64)at32(offset) | (u64)at32(offset + 4) << 32; }
  u64 start_wall_ns() const { return at64(2); }
  u64 dump_wall_ns() const { return at64(10); }
  u64 start_tsc() const { return at64(18); }
  u64 dump_tsc() const { return at64(26); }
  u32 thread_id() const { return at32(34); }
  u32 base() const { return at32(38); }
  u32 write_pointer() const { return at32(42); }
  u32 wrap_end() const { return at32(46); }
  u32 tsc_high() const { return at32(50); }
  u32 path_bytes() const { return at32(54); }
  u32 extra_count() const { return at32(58); }
  std::string path_field() const { return std::string(bytes.begin() + 62, bytes.begin() + 62 + 4096); }
  std::vector<u8> buffer() const { return std::vector<u8>(bytes.begin() + 4158, bytes.end()); }
  Words buffer_words() const {
    std::vector<u8> raw = buffer();
    return words_between(raw.data(), raw.data() + raw.size());
  }
};

bool read_dump(const std::string &name, Dump *dump) {
  std::ifstream file(name, std::ios::binary);
  if (!file) return false;
  dump->bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return dump->bytes.size() >= 4158;
}

u32 low_word(const void *address) { return (u32)(uintptr_t)address; }

// Bytes the process holds from the allocator.
size_t allocated_bytes(void) {
#ifdef RNE_TEST_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

std::string program_path(void) {
  char path[4096] = {0};
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  return length > 0 ? std::string(path, (size_t)length) : "";
}

struct LayoutCase {
  const char *name;
  std::function<void()> write;
  Words expected;
};

// Golden words written from the record table by hand.
TEST(RneLog, RecordsHaveTheirExactLayout) {
  in_fresh_process([] {
    const u64 wide = 0x1122334455667788ull;
    const LayoutCase cases[] = {
        {"valueflag set", [] { rne_log_valueflag(7, 1); }, {stamp_low, 7, 20}},
        {"valueflag clear", [] { rne_log_valueflag(0xFFFFFFFF, 0); }, {stamp_low, 0xFFFFFFFF, 21}},
        {"leave at", [] { rne_log_leave_at(0x12345678); }, {stamp_low, 0x12345678, 2}},
        {"32-bit value", [] { rne_log_value6("ab", 0xDEADBEEF); }, {stamp_low, 0x00006261, 0xDEADBEEF, 4, 6}},
        {"64-bit value, category of 4 characters takes two words",
         [=] { rne_log_value12("abcd", wide); },
         {stamp_low, 0x64636261, 0, 0x55667788, 0x11223344, 8, 12}},
        {"string", [] { rne_log_string("cat", "hello"); },
         {stamp_low, 0x00746163, 0x6C6C6568, 0x0000006F, 8 << 16 | 4, 4}},
        {"string5", [] { rne_log_string5("cat", "hello"); },
         {stamp_low, 0x00746163, 0x6C6C6568, 0x0000006F, 8 << 16 | 4, 5}},
        {"NULL text takes no word", [] { rne_log_string("c", nullptr); }, {stamp_low, 0x00000063, 0 << 16 | 4, 4}},
        {"empty text takes one word", [] { rne_log_string("c", ""); }, {stamp_low, 0x00000063, 0, 4 << 16 | 4, 4}},
        {"empty category", [] { rne_log_value7("", 1); }, {stamp_low, 0, 1, 4, 7}},
        {"NULL category counts as empty", [] { rne_log_string(nullptr, "x"); }, {stamp_low, 0, 0x78, 4 << 16 | 4, 4}},
        {"string with extra word", [] { rne_log_string_extra("c", 0xCAFEF00D, "xy"); },
         {stamp_low, 0x00000063, 0x00007978, 4 << 16 | 4, 0xCAFEF00D, 19}},
        {"type 18 through the shared writer", [] { rne_log_event("c", "t", 18, 9); },
         {stamp_low, 0x00000063, 0x00000074, 4 << 16 | 4, 9, 18}},
        {"unknown type 3", [] { rne_log_event("c", "t", 3, 0); }, {}},
        {"unknown type 20", [] { rne_log_event("c", "t", 20, 0); }, {}},
        {"library loaded", [] { rne_library_loaded(nullptr); }, {}},
    };
    RneThreadLog *log = current_log();
    ASSERT_NE(log, nullptr);
    for (const LayoutCase &c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(recorded_by(log, c.write), c.expected);
    }
  });
}

// Each value operation writes its own type.
TEST(RneLog, ValueOperationsWriteTheTypeOfTheirName) {
  in_fresh_process([] {
    RneThreadLog *(*const narrow[])(const char *, u32) = {rne_log_value6, rne_log_value7, rne_log_value8,
                                                          rne_log_value9, rne_log_value10, rne_log_value11};
    RneThreadLog *(*const wide[])(const char *, u64) = {rne_log_value12, rne_log_value13, rne_log_value14,
                                                        rne_log_value15, rne_log_value16, rne_log_value17};
    RneThreadLog *log = current_log();
    for (u32 i = 0; i < 6; i++) {
      SCOPED_TRACE(i);
      EXPECT_EQ(recorded_by(log, [&] { narrow[i]("v", 0x01020304); }),
                (Words{stamp_low, 0x76, 0x01020304, 4, 6 + i}));
      EXPECT_EQ(recorded_by(log, [&] { wide[i]("v", 0xAABBCCDD01020304ull); }),
                (Words{stamp_low, 0x76, 0x01020304, 0xAABBCCDD, 4, 12 + i}));
    }
  });
}

struct PackCase {
  size_t length;  // characters given
  u32 bytes;      // bytes the packed text takes
};

// Texts are cut at 255 (category) and 16383 (text) characters; a text that
// fills whole words gets one more word for its NUL.
TEST(RneLog, LongTextsAreCutAndPaddedToWholeWords) {
  in_fresh_process([] {
    const PackCase categories[] = {{0, 4}, {3, 4}, {4, 8}, {252, 256}, {255, 256}, {256, 256}, {300, 256}};
    const PackCase texts[] = {{7, 8},         {8, 12},        {16379, 16380}, {16380, 16384},
                              {16383, 16384}, {16384, 16384}, {20000, 16384}};
    RneThreadLog *log = current_log();
    for (const PackCase &category : categories) {
      for (const PackCase &text : texts) {
        SCOPED_TRACE(std::to_string(category.length) + " / " + std::to_string(text.length));
        std::string category_text(category.length, 'c'), text_text(text.length, 't');
        Words expected = concat({{stamp_low},
                                 packed(category_text.substr(0, category.bytes - 1)),
                                 packed(text_text.substr(0, text.bytes - 1)),
                                 {text.bytes << 16 | category.bytes, 77, 19}});
        EXPECT_EQ(recorded_by(log, [&] { rne_log_string_extra(category_text.c_str(), 77, text_text.c_str()); }),
                  expected);
      }
    }
  });
}

struct RoomCase {
  u32 slack;             // buffer bytes beyond the room
  bool lead;             // a 20-byte record goes first
  u32 start;             // where the largest record starts
  bool wraps;
};

// The largest record with its marker fits behind any start up to the limit
// and ends no further than the buffer end; AddressSanitizer would catch a
// single byte more. A start past the limit wraps instead.
TEST(RneLog, LargestRecordWithMarkerFitsBehindTheLimit) {
  in_fresh_process([] {
    const RoomCase cases[] = {{0, false, 0, false}, {3, false, 0, false},
                              {20, true, 20, false}, {16, true, 0, true}};
    const std::string category(255, 'c'), text(16383, 't');
    RneThreadLog *log = current_log();
    for (const RoomCase &c : cases) {
      SCOPED_TRACE(c.slack);
      rne_set_buffer_size(RNE_RECORD_ROOM + c.slack);
      if (c.lead) rne_log_value6("", 1);
      fake_stamp = fixed_stamp + (1ull << 32);
      rne_log_string_extra(category.c_str(), 1, text.c_str());
      fake_stamp = fixed_stamp;
      EXPECT_EQ(log->write_pointer, log->base + c.start + 16664);
      EXPECT_EQ(log->wrap_end, c.wraps ? log->base + 20 : nullptr);
    }
  });
}

// A change of the time stamp's high word puts a marker holding the earlier
// high word between the records.
TEST(RneLog, HighWordChangeWritesAMarker) {
  in_fresh_process([] {
    RneThreadLog *log = current_log();
    const u8 *start = log->write_pointer;
    rne_log_valueflag(1, 1);
    fake_stamp = 0x0000000200000010ull;
    rne_log_valueflag(2, 1);
    rne_log_valueflag(3, 1);
    fake_stamp = 0x0000000100000020ull;  // a step back counts too
    rne_log_leave_at(4);
    EXPECT_EQ(words_between(start, log->write_pointer),
              (Words{stamp_low, 1, 20, 1, 3, 0x10, 2, 20, 0x10, 3, 20, 2, 3, 0x20, 4, 2}));
    EXPECT_EQ(log->tsc_high, 1u);
  });
}

// The first log of the process takes its high word when it is made, so its
// first record needs no marker even with a high word far from zero.
TEST(RneLog, FirstRecordNeedsNoMarker) {
  in_fresh_process([] {
    fake_stamp = 0x0000ABCD00000005ull;
    RneThreadLog *log = rne_log_valueflag(9, 1);
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(words_between(log->base, log->write_pointer), (Words{5, 9, 20}));
  });
}

// A buffer of room + 120 bytes: valueflag records of 12 bytes start at 0,
// 12, ..., 120 (the limit); the next starts at the base and marks the wrap.
TEST(RneLog, RecordPastTheLimitWrapsToTheBase) {
  in_fresh_process([] {
    rne_set_buffer_size(RNE_RECORD_ROOM + 120);
    RneThreadLog *log = current_log();  // at 0
    for (u32 i = 1; i <= 10; i++) rne_log_valueflag(i, 1);
    EXPECT_EQ(log->write_pointer, log->base + 132);
    EXPECT_EQ(log->wrap_end, nullptr);
    rne_log_valueflag(11, 1);
    EXPECT_EQ(log->wrap_end, log->base + 132);
    EXPECT_EQ(words_between(log->base, log->write_pointer), (Words{stamp_low, 11, 20}));
    EXPECT_EQ(words_between(log->base + 120, log->wrap_end), (Words{stamp_low, 10, 20}));

    TempDir temp;
    const std::string &dir = temp.path();
    rne_dump(dir.c_str());
    Dump dump;
    ASSERT_TRUE(read_dump(dump_name(dir, log->thread_id), &dump));
    EXPECT_EQ(dump.write_pointer() - dump.base(), 12u);
    EXPECT_EQ(dump.wrap_end() - dump.base(), 132u);
    EXPECT_EQ(dump.buffer(), std::vector<u8>(log->base, log->base + 132));
  });
}

// After a wrap a large record can carry the write pointer beyond the old wrap
// end; the dump must still hold the newest records in full.
TEST(RneLog, DumpHoldsNewRecordsWrittenBeyondAnOldWrapEnd) {
  in_fresh_process([] {
    rne_set_buffer_size(RNE_RECORD_ROOM + 120);
    RneThreadLog *log = current_log();
    for (u32 i = 1; i <= 11; i++) rne_log_valueflag(i, 1);
    ASSERT_EQ(log->wrap_end, log->base + 132);
    const std::string text(1000, 'n');
    rne_log_string("big", text.c_str());
    ASSERT_GT(log->write_pointer, log->wrap_end);

    TempDir temp;
    const std::string &dir = temp.path();
    rne_dump(dir.c_str());
    Dump dump;
    ASSERT_TRUE(read_dump(dump_name(dir, log->thread_id), &dump));
    size_t newest_end = (size_t)(log->write_pointer - log->base);
    EXPECT_EQ(dump.write_pointer() - dump.base(), newest_end);
    EXPECT_EQ(dump.buffer(), std::vector<u8>(log->base, log->write_pointer));
    Words words = dump.buffer_words();
    ASSERT_FALSE(words.empty());
    EXPECT_EQ(words.back(), 4u);
    // No older records are left behind the newest.
    EXPECT_EQ(dump.wrap_end(), dump.write_pointer());
  });
}

RneThreadLog *nested_result;
bool nested_called;
u64 stamp_that_records(void) {
  nested_called = true;
  nested_result = rne_log_valueflag(0xBAD, 1);
  return fixed_stamp;
}

// A record started while the same thread is writing one is dropped, both
// in a running log and while the first log is being set up.
TEST(RneLog, ReentryOnTheSameThreadIsDropped) {
  in_fresh_process([] {
    rne_tsc_hook = stamp_that_records;
    RneThreadLog *log = rne_log_valueflag(1, 1);
    ASSERT_NE(log, nullptr);
    EXPECT_TRUE(nested_called);
    EXPECT_EQ(nested_result, nullptr);
    nested_called = false;
    const u8 *start = log->write_pointer;
    EXPECT_EQ(rne_log_valueflag(2, 1), log);
    EXPECT_TRUE(nested_called);
    EXPECT_EQ(nested_result, nullptr);
    rne_tsc_hook = read_fake_stamp;
    EXPECT_EQ(words_between(log->base, start), (Words{stamp_low, 1, 20}));
    EXPECT_EQ(words_between(start, log->write_pointer), (Words{stamp_low, 2, 20}));

    // A log handed out for a record stays busy until that record is ended.
    ASSERT_EQ(rne_thread_log(), log);
    EXPECT_EQ(rne_log_string("c", "t"), nullptr);
    log->busy = 0;
    EXPECT_EQ(rne_log_string("c", "t"), log);
  });
}

// Recording leaves errno as it found it: in the set-up (whose environment
// parsing fails with ERANGE here) and on every later record.
TEST(RneLog, RecordingKeepsErrno) {
  in_fresh_process([] {
    setenv("QZT_KESTRAN_LOG_SIZE", "99999999999999999999", 1);
    const std::function<void()> writers[] = {
        [] { rne_log_valueflag(1, 1); },        [] { rne_log_string("c", "text"); },
        [] { rne_log_value17("c", 5); },        [] { rne_log_enter(); },
        [] { fake_stamp = fake_stamp + (1ull << 32); rne_log_leave(); },
    };
    for (size_t i = 0; i < std::size(writers); i++) {
      SCOPED_TRACE(i);
      errno = 4242;
      writers[i]();
      EXPECT_EQ(errno, 4242);
    }
    EXPECT_EQ(buffer_size(current_log()), RNE_DEFAULT_BUFFER_SIZE);
  });
}

struct SizeCase {
  const char *log_size;   // "QZT_KESTRAN_LOG_SIZE", NULL when unset
  const char *log_bytes;  // "QZT_KESTRAN_LOG_BYTES", NULL when unset
  u32 expected;
};

TEST(RneLog, BufferSizeComesFromTheEnvironment) {
  const u32 fallback = RNE_DEFAULT_BUFFER_SIZE;
  const SizeCase cases[] = {
      {nullptr, nullptr, fallback},
      {"64K", nullptr, 65536},
      {"64k", "20000", 65536},
      {"3m", nullptr, 3145728},
      {"1G", nullptr, 1073741824},
      {"16664", nullptr, 16664},
      {"64KB", nullptr, fallback},
      {"64KB", "20000", 20000},
      {"0", "20000", 20000},
      {"-5", "20000", 20000},
      {"", "20000", 20000},
      {"K", "20000", 20000},
      {"5000000000", nullptr, fallback},
      {"4G", "20000", 20000},
      {"4194304K", "20000", 20000},       // 2^32: one too many
      {"17179869185G", "20000", 20000},   // wraps to 1 GiB in 64 bits
      {"16663", nullptr, fallback},
      {"16K", "20000", 20000},            // 16384: below the room
      {nullptr, "20000", 20000},
      {nullptr, "16664", 16664},
      {nullptr, "16663", fallback},
      {nullptr, "64K", fallback},
      {nullptr, "20000 ", fallback},
      {nullptr, "-20000", fallback},
      {nullptr, "4294967296", fallback},
  };
  for (const SizeCase &c : cases) {
    SCOPED_TRACE(std::string(c.log_size ? c.log_size : "(unset)") + " / " + (c.log_bytes ? c.log_bytes : "(unset)"));
    ChildResult child = run_in_child([&] {
      alarm(60);
      if (c.log_size) setenv("QZT_KESTRAN_LOG_SIZE", c.log_size, 1); else unsetenv("QZT_KESTRAN_LOG_SIZE");
      if (c.log_bytes) setenv("QZT_KESTRAN_LOG_BYTES", c.log_bytes, 1); else unsetenv("QZT_KESTRAN_LOG_BYTES");
      RneThreadLog *log = current_log();
      printf("%u", log != nullptr ? buffer_size(log) : 0u);
    });
    EXPECT_EQ(child.out, std::to_string(c.expected)) << child.err;
  }
}

// Sizes below the room are ignored; an accepted size gives the thread an
// empty buffer and becomes the size of logs made later.
TEST(RneLog, SetBufferSizeReplacesTheBufferAndTheDefault) {
  in_fresh_process([] {
    RneThreadLog *log = current_log();
    rne_log_valueflag(1, 1);
    const u8 *base = log->base, *write_pointer = log->write_pointer;
    rne_set_buffer_size(RNE_RECORD_ROOM - 1);
    EXPECT_EQ(log->base, base);
    EXPECT_EQ(log->write_pointer, write_pointer);
    EXPECT_EQ(buffer_size(log), RNE_DEFAULT_BUFFER_SIZE);

    rne_set_buffer_size(40000);
    EXPECT_EQ(buffer_size(log), 40000u);
    EXPECT_EQ(log->write_pointer, log->base);
    EXPECT_EQ(log->wrap_end, nullptr);
    EXPECT_EQ(log->busy, 0);
    EXPECT_EQ(log->enabled, 1);
    EXPECT_EQ(recorded_by(log, [] { rne_log_valueflag(2, 1); }), (Words{stamp_low, 2, 20}));

    u32 other_size = 0;
    std::thread([&] { other_size = buffer_size(current_log()); }).join();
    EXPECT_EQ(other_size, 40000u);
  });
}

// A peer names the size: above the limit it is held to the limit, with a
// warning that says so.
TEST(RneLog, SetBufferSizeIsHeldToTheLimit) {
  struct Case {
    u32 asked, kept;
    bool warns;
  } cases[] = {{RNE_BUFFER_SIZE_LIMIT, RNE_BUFFER_SIZE_LIMIT, false},
               {RNE_BUFFER_SIZE_LIMIT + 1, RNE_BUFFER_SIZE_LIMIT, true},
               {0xFFFFFFFFu, RNE_BUFFER_SIZE_LIMIT, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.asked);
    ChildResult child = in_fresh_process([&] {
      RneThreadLog *log = current_log();
      rne_set_buffer_size(c.asked);
      EXPECT_EQ(buffer_size(log), c.kept);
      u32 other_size = 0;
      std::thread([&] { other_size = buffer_size(current_log()); }).join();
      EXPECT_EQ(other_size, c.kept);
    });
    std::string warning = "An event-log buffer of " + std::to_string(c.asked) + " bytes was asked for; the largest is " +
                          std::to_string(RNE_BUFFER_SIZE_LIMIT) + " bytes, which is used instead.";
    EXPECT_EQ(child.out.find(warning) != std::string::npos || child.err.find(warning) != std::string::npos, c.warns)
        << child.out << child.err;
  }
}

// Lowers the address-space limit so that any large allocation fails; 0
// lifts it again.
void limit_address_space(u64 extra_bytes) {
  struct rlimit limit;
  getrlimit(RLIMIT_AS, &limit);
  if (extra_bytes == 0) {
    limit.rlim_cur = limit.rlim_max;
  } else {
    long pages = 0;
    FILE *statm = fopen("/proc/self/statm", "r");
    if (statm != nullptr && fscanf(statm, "%ld", &pages) != 1) pages = 0;
    if (statm != nullptr) fclose(statm);
    limit.rlim_cur = (rlim_t)pages * (rlim_t)sysconf(_SC_PAGESIZE) + extra_bytes;
  }
  setrlimit(RLIMIT_AS, &limit);
}

// Without memory nothing is recorded, errno stays, and a later event tries
// again; a buffer that cannot be replaced keeps its records.
TEST(RneLog, NoMemoryRecordsNothingAndRetriesLater) {
  in_fresh_process([] {
    setenv("QZT_KESTRAN_LOG_SIZE", "512M", 1);
    limit_address_space(256u << 20);
    errno = 4242;
    EXPECT_EQ(rne_log_valueflag(1, 1), nullptr);
    EXPECT_EQ(errno, 4242);
    EXPECT_EQ(rne_log_string("c", "t"), nullptr);
    limit_address_space(0);

    RneThreadLog *log = rne_log_valueflag(2, 1);
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(buffer_size(log), 512u << 20);
    rne_set_buffer_size(40000);
    rne_log_valueflag(3, 1);

    limit_address_space(256u << 20);
    const u8 *base = log->base, *write_pointer = log->write_pointer;
    rne_set_buffer_size(512u << 20);
    limit_address_space(0);
    EXPECT_EQ(log->base, base);
    EXPECT_EQ(log->write_pointer, write_pointer);
    EXPECT_EQ(log->enabled, 1);
    EXPECT_EQ(words_between(log->base, log->write_pointer), (Words{stamp_low, 3, 20}));
    u32 other_size = 0;
    std::thread([&] { other_size = buffer_size(current_log()); }).join();
    EXPECT_EQ(other_size, 40000u);
  });
}

__attribute__((noinline)) RneThreadLog *enter_here(void) {
  RneThreadLog *log = rne_log_enter();
  asm volatile("" ::: "memory");  // no tail call: the return address stays here
  return log;
}

__attribute__((noinline)) RneThreadLog *leave_here(void) {
  RneThreadLog *log = rne_log_leave();
  asm volatile("" ::: "memory");
  return log;
}

TEST(RneLog, EnterAndLeaveRecordTheCallersAddress) {
  in_fresh_process([] {
    RneThreadLog *log = current_log();
    Words enter = recorded_by(log, [] { enter_here(); });
    Words leave = recorded_by(log, [] { leave_here(); });
    ASSERT_EQ(enter.size(), 3u);
    ASSERT_EQ(leave.size(), 3u);
    EXPECT_EQ(enter[2], 1u);
    EXPECT_EQ(leave[2], 2u);
    EXPECT_LT(enter[1] - low_word((void *)enter_here), 256u);
    EXPECT_LT(leave[1] - low_word((void *)leave_here), 256u);
  });
}

// Every field of the dump, with the time stamps under the test's control.
// The wall-clock fields lie within a bracket of realtime readings unless the
// clock was stepped back meanwhile; then the child says so and the test runs
// again.
TEST(RneLog, DumpWritesHeaderAndRecords) {
  const std::string stepped = "the clock stepped back";
  for (int attempt = 0; attempt < 5; attempt++) {
    ChildResult child = in_fresh_process([&] {
      TempDir temp;
      const std::string &dir = temp.path();
      ASSERT_FALSE(dir.empty());
      RneThreadLog *log = nullptr;
      RealtimeBracket wall;
      bool held = bracket_realtime_once(
          [&] {
            fake_stamp = 0x0000000500000100ull;
            log = rne_log_string("cat", "hello");
            fake_stamp = 0x0000000600000200ull;
            rne_log_valueflag(42, 0);
            fake_stamp = 0x0000000700000300ull;
            rne_dump(dir.c_str());
          },
          &wall);
      if (!held) {
        printf("%s", stepped.c_str());
        return;
      }
      ASSERT_NE(log, nullptr);

      Dump dump;
      ASSERT_TRUE(read_dump(dump_name(dir, this_thread_id()), &dump));
      EXPECT_EQ(dump.at8(0), 0x11);
      EXPECT_EQ(dump.at8(1), 0x37);
      EXPECT_LE(wall.before_ns, dump.start_wall_ns());
      EXPECT_LE(dump.start_wall_ns(), dump.dump_wall_ns());
      EXPECT_LE(dump.dump_wall_ns(), wall.after_ns);
      EXPECT_EQ(dump.start_tsc(), 0x0000000500000100ull);
      EXPECT_EQ(dump.dump_tsc(), 0x0000000700000300ull);
      EXPECT_EQ(dump.thread_id(), this_thread_id());
      EXPECT_EQ(dump.base(), low_word(log->base));
      EXPECT_EQ(dump.write_pointer(), low_word(log->write_pointer));
      EXPECT_EQ(dump.wrap_end(), 0u);
      EXPECT_EQ(dump.tsc_high(), 6u);
      EXPECT_EQ(dump.path_bytes(), 4096u);
      EXPECT_EQ(dump.extra_count(), 0u);
      std::string path = program_path();
      EXPECT_EQ(dump.path_field(), path + std::string(4096 - path.size(), '\0'));
      EXPECT_EQ(dump.buffer_words(), (Words{0x100, 0x00746163, 0x6C6C6568, 0x6F, 8 << 16 | 4, 4,  //
                                            5, 3, 0x200, 42, 21}));
      EXPECT_EQ(dump.bytes.size(), 4158u + 44u);
    });
    if (child.out != stepped) break;
  }
}

// Dumps are snapshots: recording goes on, and the next dump overwrites the
// file. Without a directory the dump goes to /tmp; a directory that cannot
// be written is passed over silently.
TEST(RneLog, DumpsAreRepeatableSnapshots) {
  in_fresh_process([] {
    TempDir temp;
    const std::string &dir = temp.path();
    RneThreadLog *log = rne_log_valueflag(1, 1);
    rne_dump(dir.c_str());
    rne_log_valueflag(2, 1);
    rne_dump_thread(dir.c_str());
    Dump dump;
    ASSERT_TRUE(read_dump(dump_name(dir, log->thread_id), &dump));
    EXPECT_EQ(dump.buffer_words(), (Words{stamp_low, 1, 20, stamp_low, 2, 20}));

    std::string in_tmp = dump_name("/tmp", log->thread_id);
    unlink(in_tmp.c_str());
    rne_dump(nullptr);
    ASSERT_TRUE(read_dump(in_tmp, &dump));
    EXPECT_EQ(dump.buffer_words().size(), 6u);
    unlink(in_tmp.c_str());

    rne_dump("/nonexistent/rne_test");
    rne_dump((std::string(5000, 'd')).c_str());
    EXPECT_EQ(rne_log_valueflag(3, 1), log);
  });
}

TEST(RneLog, ThreadThatNeverRecordedWritesNoFile) {
  in_fresh_process([] {
    TempDir temp;
    const std::string &dir = temp.path();
    rne_dump(dir.c_str());
    EXPECT_NE(access(dump_name(dir, this_thread_id()).c_str(), F_OK), 0);
    rne_log_valueflag(1, 1);
    u32 other_id = 0;
    std::thread([&] {
      other_id = this_thread_id();
      rne_dump(dir.c_str());
    }).join();
    EXPECT_NE(access(dump_name(dir, other_id).c_str(), F_OK), 0);
  });
}

// Threads that start recording at the same moment each get a ring of their
// own, and each dump holds that thread's records only.
TEST(RneLog, EachThreadRecordsIntoItsOwnRing) {
  in_fresh_process([] {
    const u32 thread_count = 8, record_count = 1000;
    TempDir temp;
    const std::string &dir = temp.path();
    std::atomic<bool> go{false};
    std::vector<u32> ids(thread_count);
    std::vector<std::thread> threads;
    for (u32 t = 0; t < thread_count; t++) {
      threads.emplace_back([&, t] {
        ids[t] = this_thread_id();
        while (!go.load()) std::this_thread::yield();
        for (u32 i = 0; i < record_count; i++) rne_log_valueflag(t << 16 | i, 1);
        rne_dump(dir.c_str());
      });
    }
    go = true;
    for (std::thread &thread : threads) thread.join();

    std::vector<u32> bases;
    for (u32 t = 0; t < thread_count; t++) {
      SCOPED_TRACE(t);
      Dump dump;
      ASSERT_TRUE(read_dump(dump_name(dir, ids[t]), &dump));
      EXPECT_EQ(dump.thread_id(), ids[t]);
      Words words = dump.buffer_words();
      ASSERT_EQ(words.size(), 3u * record_count);
      for (u32 i = 0; i < record_count; i++) ASSERT_EQ(words[3 * i + 1], t << 16 | i);
      bases.push_back(dump.base());
    }
    std::sort(bases.begin(), bases.end());
    EXPECT_EQ(std::unique(bases.begin(), bases.end()), bases.end());
  });
}

// Alternates between the counter and a stamp whose high word moves every
// 16 reads, so that markers are written too.
std::atomic<u64> fast_stamp{0};
u64 read_fast_stamp(void) { return fast_stamp += 1ull << 28; }

void record_one_of_each(u32 round, const char *text) {
  rne_log_string("string", text);
  rne_log_string5("s5", "");
  rne_log_string_extra("extra", round, text);
  rne_log_event("eighteen", text, 18, round);
  rne_log_value6("v", round);
  rne_log_value11("v", round);
  rne_log_value12("w", round);
  rne_log_value17("w", round);
  rne_log_valueflag(round, round & 1);
  rne_log_enter();
  rne_log_leave();
  rne_log_leave_at(round);
}

// Kills the process on any system call but read, write and exit. A filter
// rather than strict mode: some kernels also forbid the time-stamp counter
// in strict mode, and the stamps come from it.
bool forbid_system_calls() {
  static sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_read, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_write, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_exit, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  static sock_fprog filter = {sizeof program / sizeof program[0], program};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// After the first record, recording makes no system call at all.
TEST(RneLog, RecordingMakesNoSystemCall) {
  ChildResult child = run_in_child([] {
    alarm(60);
    const std::string long_text(20000, 'L');
    rne_set_buffer_size(RNE_RECORD_ROOM + 4096);  // wraps often
    if (!forbid_system_calls()) {
      printf("no seccomp");
      return;
    }
    for (u32 round = 0; round < 400; round++) {
      rne_tsc_hook = round % 2 ? read_fast_stamp : plat_tsc;
      record_one_of_each(round, round % 10 == 0 ? long_text.c_str() : "short");
    }
    syscall(SYS_exit, 0);
  });
  if (child.out == "no seccomp") GTEST_SKIP() << "seccomp filters are not available";
  EXPECT_TRUE(child.exited) << "ended by signal " << child.signal;
  EXPECT_EQ(child.exit_code, 0);
}

// The guard above proves something only if it really stops a call.
TEST(RneLog, TheSystemCallGuardStopsOtherCalls) {
  ChildResult child = run_in_child([] {
    if (!forbid_system_calls()) {
      printf("no seccomp");
      return;
    }
    syscall(SYS_getpid);
    syscall(SYS_exit, 0);
  });
  if (child.out == "no seccomp") GTEST_SKIP() << "seccomp filters are not available";
  EXPECT_FALSE(child.exited);
  EXPECT_EQ(child.signal, SIGSYS);
}

// Replacing the directory frees the copy it replaces, and clearing it frees
// the last one.
TEST(RneLog, SettingTheDumpDirectoryKeepsOneCopy) {
  in_fresh_process([] {
    const std::string dir = "/tmp/" + std::string(16384, 'd');
    rne_set_dump_dir(dir.c_str());
    const size_t holding_one = allocated_bytes();
    for (int i = 0; i < 100; i++) rne_set_dump_dir(dir.c_str());
    EXPECT_LT(allocated_bytes(), holding_one + dir.size());
    rne_set_dump_dir(nullptr);
    EXPECT_LE(allocated_bytes() + dir.size(), holding_one);
  });
}

}  // namespace
