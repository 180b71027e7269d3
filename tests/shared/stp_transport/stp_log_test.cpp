/*
 * Checks how a log record is started, filled, ended and handed on. A test brackets its appends
 * between logStart and logEnd; the finished text then reaches output(), which a recording subclass
 * keeps, and also the calling thread's event log, which a helper dumps to disk and searches as raw
 * bytes. Other tests cover number and printf formatting, the fixed and growable buffers, the file
 * and stderr sinks, and the time stamp.
 */
#include "stp_log.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "child_process.h"
#include "gen_alloc.h"
#include "rne_log.h"

namespace {

// Keeps every record that reaches the output slot.
class RecordingLog : public STPLog {
 public:
  // Copies the text into a string, so a record stays readable after the log starts the next one.
  void output(const char *text) override { records.push_back(text); }
  std::vector<std::string> records;
};

// The bytes of the calling thread's event log, dumped to a fresh directory.
std::string event_log_bytes() {
  // A writable array, because mkdtemp fills in the X's in place.
  char dir[] = "/tmp/stp_log_test_XXXXXX";
  if (mkdtemp(dir) == nullptr) return "";
  rne_dump_thread(dir);
  std::string bytes;
  DIR *listing = opendir(dir);
  while (dirent *entry = readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    std::string path = std::string(dir) + "/" + entry->d_name;
    std::ifstream file(path, std::ios::binary);
    // Assigning replaces earlier content, so with several files in the directory just the last one
    // read would be returned.
    bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    // rmdir below succeeds only on an empty directory.
    unlink(path.c_str());
  }
  closedir(listing);
  rmdir(dir);
  return bytes;
}

// Strings of the event log are packed with their NUL.
bool event_log_holds(const std::string &bytes, const std::string &text) {
  // The NUL is added as a counted character, since a "\0" literal would append nothing. With it,
  // the text must end where the stored string ends.
  return bytes.find(text + std::string(1, '\0')) != std::string::npos;
}

// "hh:mm:ss.uuuuuu" at the start of text, each letter a digit.
bool starts_with_time(const std::string &text) {
  const std::string shape = "dd:dd:dd.dddddd";
  if (text.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); i++) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    // A 'd' in the shape takes any digit; the colons and the dot must match exactly.
    if (shape[i] == 'd' ? !digit : text[i] != shape[i]) return false;
  }
  return true;
}

// Two digits three times, two colons, a dot and six digits: 6 + 2 + 1 + 6.
const size_t kTimeLength = 15;

struct EndCase {
  const char *text;
  const char *record;
};

TEST(StpLogRecord, EndsWithExactlyOneNewline) {
  // logEnd turns the last character into the newline instead of adding one. Text therefore ends in
  // a spare space or its own newline; without either, a real character is lost, as the 'y' in the
  // third row.
  const EndCase cases[] = {
      {"SEND: Decode: shm_key:0x1 ", "SEND: Decode: shm_key:0x1\n"},
      {"RECV: x\n", "RECV: x\n"},
      {"REPLY: y", "REPLY: \n"},
  };
  RecordingLog log;
  for (const EndCase &c : cases) {
    STPLog::logStart(&log, "STP__plugin [1,2]");
    log.append(c.text);
    STPLog::logEnd(&log, "STP__plugin [1,2]");
  }
  ASSERT_EQ(log.records.size(), 3u);
  for (size_t i = 0; i < 3; i++) EXPECT_EQ(log.records[i], cases[i].record);
  EXPECT_EQ(log.length(), 0u);
}

TEST(StpLogRecord, GoesToTheEventLogUnderTheConnectionName) {
  RecordingLog log;
  STPLog::logStart(&log, "STP__first [1,2]");
  log.append("SEND: one ");
  STPLog::logEnd(&log, "STP__first [1,2]");
  STPLog::logStart(&log, "STP__second [3,4]");
  log.append("RECV: two ");
  STPLog::logEnd(&log, "STP__second [3,4]");
  // The log itself remembers just the latest name, while the event log must still hold both.
  EXPECT_STREQ(log.category(), "STP__second [3,4]");
  std::string events = event_log_bytes();
  EXPECT_TRUE(event_log_holds(events, "STP__first [1,2]"));
  EXPECT_TRUE(event_log_holds(events, "SEND: one\n"));
  EXPECT_TRUE(event_log_holds(events, "STP__second [3,4]"));
  EXPECT_TRUE(event_log_holds(events, "RECV: two\n"));
}

TEST(StpLogRecord, UnfinishedRecordIsDroppedWithANote) {
  RecordingLog log;
  STPLog::logStart(&log, "STP__dropper [5,6]");
  log.append("lost text");
  // Starting again with "lost text" still pending discards it, so a single record comes out, and
  // its final 't' becomes the newline.
  STPLog::logStart(&log, "STP__dropper [5,6]");
  log.append("kept");
  STPLog::logEnd(&log, "STP__dropper [5,6]");
  ASSERT_EQ(log.records.size(), 1u);
  EXPECT_EQ(log.records[0], "kep\n");
  std::string events = event_log_bytes();
  std::string note = "logStart called but still have log data";
  size_t first = events.find(note);
  ASSERT_NE(first, std::string::npos);
  // Searching from one past the first hit demands a second copy of the note.
  EXPECT_NE(events.find(note, first + 1), std::string::npos) << "once per category";
  EXPECT_TRUE(event_log_holds(events, "STPLogError"));
}

// wide selects appendHex64; otherwise the value is narrowed to 32 bits for appendHex.
struct HexCase {
  u64 value;
  bool wide;
  bool comma;
  const char *text;
};

TEST(StpLogAppend, HexWithoutLeadingZeros) {
  const HexCase cases[] = {
      {0, false, false, "0x0"},
      {0xABC, false, true, "0xabc, "},
      {0xFFFFFFFF, false, false, "0xffffffff"},
      {0x123456789ABCDEF0ull, true, false, "0x123456789abcdef0"},
      {0, true, true, "0x0, "},
  };
  for (const HexCase &c : cases) {
    STPLog log;
    if (c.wide)
      log.appendHex64(c.value, c.comma);
    else
      log.appendHex((u32)c.value, c.comma);
    EXPECT_STREQ(log.text(), c.text);
  }
}

TEST(StpLogAppend, PrintfKeepsItsArguments) {
  STPLog log;
  log.printf("RECV: %s localRN: 0x%x ", "peer", 0x2Au);
  // A null string adds nothing, and the next call takes one byte of its two.
  log.append(nullptr);
  log.appendBytes("ab", 1);
  EXPECT_STREQ(log.text(), "RECV: peer localRN: 0x2a a");
}

TEST(StpLogAppend, FixedLogCutsLongRecords) {
  RecordingLog log;
  std::string long_text(20000, 'x');
  STPLog::logStart(&log, "c");
  log.append(long_text.c_str());
  log.printf("%s", "more");
  log.appendHex(1, true);
  // 16383 characters plus the NUL fill 16384 bytes, so the two later appends add nothing.
  EXPECT_EQ(log.length(), 16383u);
  STPLog::logEnd(&log, "c");
  ASSERT_EQ(log.records.size(), 1u);
  // The newline replaces the last 'x', which is why a full record keeps its length.
  EXPECT_EQ(log.records[0].size(), 16383u);
  EXPECT_EQ(log.records[0].back(), '\n');

  STPLog::logStart(&log, "c");
  log.printf("%s", long_text.c_str());
  EXPECT_EQ(log.length(), 16383u) << "formatted text is cut the same way";
}

TEST(StpLogAppend, GrowableLogKeepsWholeRecordsAndShrinksAfter) {
  RecordingLog log;
  log.setGrowable(true);
  std::string long_text(40000, 'y');
  STPLog::logStart(&log, "c");
  log.append(long_text.c_str());
  log.printf("%s|", long_text.c_str());
  // Two runs of 40000 and the '|' make 80001; the NUL needs one byte more. logEnd then overwrites
  // the '|', leaving the size unchanged, and the buffer returns to 16384.
  EXPECT_EQ(log.length(), 80001u);
  EXPECT_GE(log.capacity(), 80002u);
  STPLog::logEnd(&log, "c");
  EXPECT_EQ(log.records[0].size(), 80001u);
  EXPECT_EQ(log.capacity(), 16384u);
}

TEST(StpLogSinks, FileLogWritesEveryRecordAndStampsWhenAsked) {
  FILE *file = tmpfile();
  ASSERT_NE(file, nullptr);
  {
    // The file is rewound and read after this block, so these logs must leave it open when they
    // are destroyed.
    STPFileLog plain(file, false);
    STPLog::logStart(&plain, "c");
    plain.append("SEND: a ");
    STPLog::logEnd(&plain, "c");
    TimestampedSTPFileLog stamped(file, false);
    STPLog::logStart(&stamped, "c");
    stamped.append("RECV: b ");
    STPLog::logEnd(&stamped, "c");
    // A log with no file must accept a record and drop it.
    STPFileLog none(nullptr, false);
    STPLog::logStart(&none, "c");
    none.append("lost");
    STPLog::logEnd(&none, "c");
  }
  rewind(file);
  char text[256] = {};
  size_t n = fread(text, 1, sizeof text - 1, file);
  fclose(file);
  std::string written(text, n);
  const std::string first = "SEND: a\n";
  // The offsets below count from this record's 8 characters: the stamp starts at 8 and the stamped
  // text at 23.
  ASSERT_EQ(written.substr(0, first.size()), first);
  EXPECT_TRUE(starts_with_time(written.substr(first.size()))) << written;
  EXPECT_EQ(written.substr(first.size() + kTimeLength), ": RECV: b\n");
}

// Runs in a child process so that its stderr can be captured. The text must not be used as a
// format string.
TEST(StpLogSinks, StdErrLogWritesPercentSignsAsTheyAre) {
  ChildResult result = run_in_child([] {
    TimestampedSTPStdErrLog log;
    STPLog::logStart(&log, "c");
    log.append("SEND: %s%d ");
    STPLog::logEnd(&log, "c");
  });
  EXPECT_TRUE(starts_with_time(result.err)) << result.err;
  // The min keeps substr from throwing when the output is shorter than a stamp.
  EXPECT_EQ(result.err.substr(std::min(kTimeLength, result.err.size())), ": SEND: %s%d\n");
}

TEST(StpLogTime, TimestampHasTheFixedShape) {
  char *stamp = STPLog::newTimestampString();
  EXPECT_TRUE(starts_with_time(stamp)) << stamp;
  EXPECT_EQ(strlen(stamp), kTimeLength);
  // The caller owns the new string and frees it through this hook.
  gen_free_hook(stamp);
  char small[6];
  ut_format_time_of_day(small, sizeof small, ": ");
  // Six bytes hold five characters and the NUL, so the time is cut to "hh:mm".
  EXPECT_EQ(strlen(small), 5u);
  const char *kept = STPLog::staticTimestampString();
  EXPECT_TRUE(starts_with_time(kept)) << kept;
  EXPECT_EQ(strlen(kept), kTimeLength);
  EXPECT_EQ(STPLog::staticTimestampString(), kept);  // one buffer, written again
}

}  // namespace
