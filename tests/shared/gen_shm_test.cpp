#include "gen_shm.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "child_process.h"

namespace {

const u32 PAGE = 4096;

std::string shm_path(u32 key) { return "/dev/shm/QZT_" + std::to_string(key); }
std::string shm_name(u32 key) { return "/QZT_" + std::to_string(key); }

bool segment_exists(u32 key) { return access(shm_path(key).c_str(), F_OK) == 0; }

// Which segment a name stands for now; 0 when none. Parallel processes draw
// the same keys, so a released name may soon stand for somebody else's.
unsigned long long segment_identity(u32 key) {
  struct stat info;
  return stat(shm_path(key).c_str(), &info) == 0 ? (unsigned long long)info.st_ino : 0;
}

long long segment_size(u32 key) {
  struct stat info;
  return stat(shm_path(key).c_str(), &info) == 0 ? (long long)info.st_size : -1;
}

int open_descriptors() {
  DIR *directory = opendir("/proc/self/fd");
  if (directory == NULL) return -1;
  int count = 0;
  while (struct dirent *entry = readdir(directory))
    if (entry->d_name[0] != '.') count++;
  closedir(directory);
  return count;
}

// Our own draws stay below 32768, so a peer key with the top bit set and this
// process's id inside is one that no parallel test process touches.
u32 peer_key(u32 n) { return 0x80000000u | ((u32)getpid() << 4) | n; }

// Creates a segment the way a peer process would, without this module.
bool peer_create(u32 key, size_t size) {
  int fd = shm_open(shm_name(key).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return false;
  bool sized = ftruncate(fd, (off_t)size) == 0;
  close(fd);
  return sized;
}

void peer_remove(u32 key) { shm_unlink(shm_name(key).c_str()); }

// The length of the mapping that starts at base, from the kernel's own list.
unsigned long long mapping_length(const void *base) {
  FILE *maps = fopen("/proc/self/maps", "r");
  if (maps == NULL) return 0;
  unsigned long long start = 0, end = 0, length = 0;
  char line[512];
  while (length == 0 && fgets(line, sizeof line, maps) != NULL)
    if (sscanf(line, "%llx-%llx", &start, &end) == 2 && start == (uintptr_t)base) length = end - start;
  fclose(maps);
  return length;
}

std::vector<u32> keys_drawn(unsigned seed, int count) {
  srand(seed);
  std::vector<u32> keys;
  for (int i = 0; i < count; i++) keys.push_back((u32)(rand() & 0x7FFF));
  return keys;
}

// Holds, as a peer would, every segment named by the first `draws` keys of a
// seed, so that a create seeded with it meets nothing but clashes. The seed is
// chosen so that every one of those segments is ours alone: names left behind
// by other processes may vanish at any moment.
class OccupiedKeys {
 public:
  explicit OccupiedKeys(int draws) {
    for (unsigned seed = (unsigned)getpid(); seed < (unsigned)getpid() + 2000; seed++) {
      keys_ = keys_drawn(seed, draws);
      if (all_free() && occupy_all()) {
        seed_ = seed;
        return;
      }
    }
    keys_.clear();
  }
  ~OccupiedKeys() { release(); }

  bool ready() const { return !keys_.empty(); }
  const std::vector<u32> &keys() const { return keys_; }
  void seed_rand() const { srand(seed_); }

 private:
  bool all_free() const {
    for (u32 key : keys_)
      if (segment_exists(key)) return false;
    return true;
  }

  bool occupy_all() {
    for (u32 key : keys_) {
      if (held_.count(key) != 0) continue;
      if (!peer_create(key, 0)) {
        release();
        return false;
      }
      held_.insert(key);
    }
    return true;
  }

  void release() {
    for (u32 key : held_) peer_remove(key);
    held_.clear();
  }

  unsigned seed_ = 0;
  std::vector<u32> keys_;
  std::set<u32> held_;
};

struct Segment {
  u32 key = 0;
  int handle = -1;
  char *view = nullptr;
  unsigned long long identity = 0;

  bool gone() const { return segment_identity(key) != identity; }
};

Segment create_attached(u32 size) {
  Segment segment;
  segment.handle = gen_shmget(&segment.key, size, 1);
  if (segment.handle < 0) return segment;
  segment.identity = segment_identity(segment.key);
  segment.view = (char *)gen_shmat(segment.handle, 0);
  return segment;
}

// In a child: opens key, attaches it and hands the view to use; prints
// "no view" when that fails.
ChildResult with_view_in_child(u32 key, u32 size, int read_only, const std::function<void(char *)> &use) {
  return run_in_child([&] {
    u32 opened = key;
    int handle = gen_shmget(&opened, size, 0);
    char *view = handle < 0 ? nullptr : (char *)gen_shmat(handle, read_only);
    if (view == nullptr) {
      printf("no view");
      return;
    }
    use(view);
  });
}

TEST(ShmAcrossProcesses, WhatOneWritesTheOtherReads) {
  Segment segment = create_attached(2 * PAGE);
  ASSERT_NE(segment.view, nullptr);
  EXPECT_LT(segment.key, 32768u);
  strcpy(segment.view, "from the creator");

  ChildResult child = with_view_in_child(segment.key, 2 * PAGE, 0, [](char *view) {
    printf("%s|", view);
    strcpy(view + PAGE, "from the opener");
    printf("%d", gen_shmdt(view));
  });

  EXPECT_EQ(child.out, "from the creator|0");
  EXPECT_STREQ(segment.view + PAGE, "from the opener");
  EXPECT_FALSE(segment.gone()) << "an opener's detach removed the creator's segment";
  EXPECT_EQ(gen_shmdt(segment.view), 0);
}

TEST(ShmAcrossProcesses, ReadOnlyViewFaultsOnWrite) {
  Segment segment = create_attached(PAGE);
  ASSERT_NE(segment.view, nullptr);
  strcpy(segment.view, "data");

  ChildResult child = with_view_in_child(segment.key, PAGE, 1, [](char *view) {
    printf("%s", view);
    fflush(stdout);
    signal(SIGSEGV, SIG_DFL);
    *(volatile char *)view = 'X';
    printf(" written");
  });

  EXPECT_FALSE(child.exited);
  EXPECT_EQ(child.signal, SIGSEGV);
  EXPECT_EQ(child.out, "data");
  EXPECT_STREQ(segment.view, "data");
  EXPECT_EQ(gen_shmdt(segment.view), 0);
}

TEST(ShmAcrossProcesses, OpenMapsTheRealSizeWhateverSizeIsAsked) {
  const u32 real_size = 3 * PAGE;
  Segment segment = create_attached(real_size);
  ASSERT_NE(segment.view, nullptr);
  segment.view[real_size - 1] = 'z';

  for (u32 asked : {0u, 1u, PAGE, real_size + PAGE, 0x200000u}) {
    SCOPED_TRACE(asked);
    ChildResult child = with_view_in_child(segment.key, asked, 1, [](char *view) {
      printf("%llu %llu %c", mapping_length(view), (unsigned long long)gen_shmsize(view), view[real_size - 1]);
      gen_shmdt(view);
    });
    EXPECT_EQ(child.out, std::to_string(real_size) + " " + std::to_string(real_size) + " z");
    EXPECT_EQ(segment_size(segment.key), real_size) << "open resized the segment";
  }
  EXPECT_EQ(gen_shmdt(segment.view), 0);
}

TEST(ShmSize, OnlyAttachedViewsHaveASize) {
  Segment segment = create_attached(PAGE);
  ASSERT_NE(segment.view, nullptr);
  EXPECT_EQ(gen_shmsize(segment.view), (u64)PAGE);
  EXPECT_EQ(gen_shmsize(segment.view + 1), 0u);
  EXPECT_EQ(gen_shmsize(nullptr), 0u);
  EXPECT_EQ(gen_shmdt(segment.view), 0);
  EXPECT_EQ(gen_shmsize(segment.view), 0u) << "a detached view";
}

TEST(ShmGet, OpenOfAMissingKeyFailsAndCreatesNothing) {
  const int descriptors = open_descriptors();
  for (u32 size : {0u, PAGE, 0x200000u}) {
    u32 key = peer_key(1);
    EXPECT_EQ(gen_shmget(&key, size, 0), -1);
    EXPECT_EQ(key, peer_key(1));
    EXPECT_FALSE(segment_exists(key));
  }
  EXPECT_EQ(gen_shmget(nullptr, PAGE, 0), -1);
  EXPECT_EQ(gen_shmget(nullptr, PAGE, 1), -1);
  EXPECT_EQ(open_descriptors(), descriptors);
}

TEST(ShmGet, KeyClashDrawsANewKeyThatNamesTheNewSegment) {
  OccupiedKeys occupied(1);
  ASSERT_TRUE(occupied.ready());
  const u32 taken = occupied.keys()[0];

  occupied.seed_rand();
  u32 key = taken;
  int handle = gen_shmget(&key, 2 * PAGE, 1);
  ASSERT_GE(handle, 0);
  EXPECT_NE(key, taken);
  EXPECT_EQ(segment_size(key), 2 * PAGE);
  EXPECT_EQ(segment_size(taken), 0) << "the clashing segment was changed";

  char *view = (char *)gen_shmat(handle, 0);
  ASSERT_NE(view, nullptr);
  strcpy(view, "new");
  int fd = shm_open(shm_name(key).c_str(), O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  char seen[4] = {};
  EXPECT_EQ(pread(fd, seen, 3, 0), 3);
  EXPECT_STREQ(seen, "new");
  close(fd);
  EXPECT_EQ(gen_shmdt(view), 0);
}

TEST(ShmGet, CreateGivesUpWhenEveryDrawnKeyIsTaken) {
  OccupiedKeys occupied(GEN_SHM_KEY_DRAWS);
  ASSERT_TRUE(occupied.ready());
  const int descriptors = open_descriptors();

  occupied.seed_rand();
  u32 key = 0;
  EXPECT_EQ(gen_shmget(&key, PAGE, 1), -1);
  EXPECT_EQ(key, occupied.keys().back());
  EXPECT_EQ(open_descriptors(), descriptors);
}

TEST(ShmGet, CreateOfSizeZeroFailsAndLeavesNothingBehind) {
  const unsigned seed = (unsigned)getpid();
  std::vector<u32> draws = keys_drawn(seed, 4);
  std::vector<bool> existed;
  for (u32 key : draws) existed.push_back(segment_exists(key));
  const int descriptors = open_descriptors();

  srand(seed);
  u32 key = 0;
  EXPECT_EQ(gen_shmget(&key, 0, 1), -1);
  EXPECT_EQ(key, draws[0]) << "a failed create keeps the key it drew";
  for (size_t i = 0; i < draws.size(); i++) {
    if (!existed[i]) {
      EXPECT_FALSE(segment_exists(draws[i])) << draws[i];
    }
  }
  EXPECT_EQ(open_descriptors(), descriptors);
}

TEST(ShmRelease, DetachClosesTheHandleAndOnlyTheCreatorRemovesTheName) {
  const u32 peer = peer_key(2);
  ASSERT_TRUE(peer_create(peer, PAGE));
  const int descriptors = open_descriptors();

  Segment created = create_attached(PAGE);
  ASSERT_NE(created.view, nullptr);
  EXPECT_EQ(gen_shmdt(created.view), 0);
  EXPECT_TRUE(created.gone());

  u32 key = peer;
  int handle = gen_shmget(&key, PAGE, 0);
  ASSERT_GE(handle, 0);
  void *view = gen_shmat(handle, 0);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(gen_shmdt(view), 0);
  EXPECT_TRUE(segment_exists(peer));

  EXPECT_EQ(open_descriptors(), descriptors);
  peer_remove(peer);
}

TEST(ShmRelease, CreatedNamesGoWhenTheCreatorExits) {
  ChildResult child = run_in_child([] {
    Segment attached = create_attached(PAGE);
    u32 got_only = 0;
    if (attached.view == nullptr || gen_shmget(&got_only, PAGE, 1) < 0) return;
    printf("%u %llu %u %llu", attached.key, attached.identity, got_only, segment_identity(got_only));
    fflush(stdout);
    exit(0);
  });

  ASSERT_TRUE(child.exited);
  Segment attached, got_only;
  ASSERT_EQ(sscanf(child.out.c_str(), "%u %llu %u %llu", &attached.key, &attached.identity, &got_only.key,
                   &got_only.identity),
            4)
      << child.out;
  EXPECT_TRUE(attached.gone());
  EXPECT_TRUE(got_only.gone());
}

TEST(ShmRelease, AForkedChildThatExitsLeavesTheParentsNames) {
  Segment created = create_attached(PAGE);
  ASSERT_NE(created.view, nullptr);
  ChildResult child = run_in_child([] { exit(0); });
  EXPECT_TRUE(child.exited);
  EXPECT_EQ(segment_identity(created.key), created.identity);
  EXPECT_EQ(gen_shmdt(created.view), 0);
  EXPECT_TRUE(created.gone());
}

TEST(ShmRelease, ManySegmentsAtOnceAreAllReleased) {
  const int descriptors = open_descriptors();
  std::vector<Segment> segments;
  for (int i = 0; i < 80; i++) {
    segments.push_back(create_attached(PAGE));
    ASSERT_NE(segments.back().view, nullptr) << i;
    segments.back().view[0] = (char)i;
  }
  for (size_t i = 0; i < segments.size(); i++) {
    EXPECT_EQ(segments[i].view[0], (char)i);
    EXPECT_EQ(gen_shmdt(segments[i].view), 0);
    EXPECT_TRUE(segments[i].gone());
  }
  EXPECT_EQ(open_descriptors(), descriptors);
}

TEST(ShmRelease, AHandleAttachedTwiceLastsUntilItsLastViewIsDetached) {
  const int descriptors = open_descriptors();
  Segment segment;
  int handle = gen_shmget(&segment.key, PAGE, 1);
  ASSERT_GE(handle, 0);
  segment.identity = segment_identity(segment.key);
  char *first = (char *)gen_shmat(handle, 0);
  char *second = (char *)gen_shmat(handle, 1);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_NE(first, second);
  strcpy(first, "shared");

  EXPECT_EQ(gen_shmdt(first), 0);
  EXPECT_STREQ(second, "shared");
  EXPECT_FALSE(segment.gone());
  EXPECT_EQ(open_descriptors(), descriptors + 1);
  char *third = (char *)gen_shmat(handle, 0);
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(gen_shmdt(third), 0);

  EXPECT_EQ(gen_shmdt(second), 0);
  EXPECT_TRUE(segment.gone());
  EXPECT_EQ(open_descriptors(), descriptors);
  EXPECT_EQ(gen_shmdt(first), -1);
}

TEST(ShmErrors, DetachOfAnythingButAViewFailsAndUnmapsNothing) {
  Segment segment = create_attached(2 * PAGE);
  ASSERT_NE(segment.view, nullptr);
  Segment detached = create_attached(PAGE);
  ASSERT_NE(detached.view, nullptr);
  ASSERT_EQ(gen_shmdt(detached.view), 0);
  int on_stack = 0;
  std::vector<char> on_heap(PAGE);

  struct Case {
    const char *what;
    void *address;
  } cases[] = {
      {"NULL", nullptr},
      {"inside a view", segment.view + PAGE},
      {"stack", &on_stack},
      {"heap", on_heap.data()},
      {"detached view", detached.view},
  };
  for (const Case &c : cases) EXPECT_EQ(gen_shmdt(c.address), -1) << c.what;

  segment.view[2 * PAGE - 1] = 'k';
  EXPECT_EQ(mapping_length(segment.view), 2 * PAGE);
  EXPECT_EQ(gen_shmdt(segment.view), 0);
}

TEST(ShmErrors, AttachNeedsAHandleFromGet) {
  Segment segment = create_attached(PAGE);
  ASSERT_NE(segment.view, nullptr);
  ASSERT_EQ(gen_shmdt(segment.view), 0);
  // A mappable descriptor that get never returned; it likely reuses the
  // number of the handle just closed.
  const u32 peer = peer_key(3);
  ASSERT_TRUE(peer_create(peer, PAGE));
  int unrelated = shm_open(shm_name(peer).c_str(), O_RDWR, 0);
  ASSERT_GE(unrelated, 0);

  for (int handle : {-1, segment.handle, unrelated, 1 << 20}) EXPECT_EQ(gen_shmat(handle, 1), nullptr) << handle;
  close(unrelated);
  peer_remove(peer);
}

// A peer may leave a segment at size 0 between creating and sizing it. A
// handle that cannot be mapped is closed with its failed first attach; one
// that already has a view keeps it.
TEST(ShmErrors, AHandleThatCannotBeMappedIsClosedUnlessItHasAView) {
  const u32 empty = peer_key(4);
  ASSERT_TRUE(peer_create(empty, 0));
  const int descriptors = open_descriptors();
  for (int i = 0; i < 50; i++) {
    u32 key = empty;
    int handle = gen_shmget(&key, PAGE, 0);
    ASSERT_GE(handle, 0);
    EXPECT_EQ(gen_shmat(handle, 1), nullptr);
  }
  EXPECT_EQ(open_descriptors(), descriptors) << "no handle left open";
  peer_remove(empty);

  const u32 shrinking = peer_key(5);
  ASSERT_TRUE(peer_create(shrinking, PAGE));
  u32 key = shrinking;
  int handle = gen_shmget(&key, PAGE, 0);
  ASSERT_GE(handle, 0);
  char *view = (char *)gen_shmat(handle, 1);
  ASSERT_NE(view, nullptr);
  int peer = shm_open(shm_name(shrinking).c_str(), O_RDWR, 0);
  ASSERT_GE(peer, 0);
  ASSERT_EQ(ftruncate(peer, 0), 0);
  EXPECT_EQ(gen_shmat(handle, 1), nullptr);
  ASSERT_EQ(ftruncate(peer, PAGE), 0);
  close(peer);
  EXPECT_EQ(view[0], 0) << "the first view stays";
  EXPECT_EQ(gen_shmsize(view), PAGE);
  EXPECT_EQ(gen_shmdt(view), 0);
  EXPECT_EQ(open_descriptors(), descriptors);
  peer_remove(shrinking);
}

}  // namespace

namespace {

// Cuts the segment of key to bytes, as the process that made it may.
void cut_segment(u32 key, off_t bytes) {
  int fd = shm_open(shm_name(key).c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, bytes), 0);
  close(fd);
}

// A view whose segment another process cuts: the lost pages read as zeros
// and keep their writes here, the pages left stay shared, and the view says
// it was cut. In a child, whose signal handling the test may change.
TEST(ShmCut, ACutSegmentNeverFaultsItsViewAndIsReported) {
  ChildResult child = run_in_child([] {
    u32 key = 0;
    int handle = gen_shmget(&key, 4 * PAGE, 1);
    char *view = (char *)gen_shmat(handle, 0);
    if (view == NULL) _exit(2);
    memset(view, 'a', 4 * PAGE);
    if (gen_shmcut(view)) _exit(3);
    cut_segment(key, PAGE);
    if (view[PAGE] != 0 || view[4 * PAGE - 1] != 0) _exit(4);
    view[2 * PAGE] = 'b';
    if (view[2 * PAGE] != 'b' || view[0] != 'a' || !gen_shmcut(view)) _exit(5);
    if (gen_shmdt(view) != 0) _exit(6);
    _exit(0);
  });
  EXPECT_TRUE(child.exited) << "signal " << child.signal << child.err;
  EXPECT_EQ(child.exit_code, 0) << child.err;
}

// Making pages present ahead of their writes changes nothing a peer sees:
// written pages stay shared, and pages another process cut away are refused
// without a fault, then recovered at their first write as before.
TEST(ShmCut, PopulatedPagesStaySharedAndACutIsStillRecovered) {
  struct Case {
    off_t cut_to;  // 0: not cut
    int populated;
  } cases[] = {{0, 0}, {PAGE, -1}};
  for (const Case &c : cases) {
    ChildResult child = run_in_child([&] {
      u32 key = 0;
      int handle = gen_shmget(&key, 4 * PAGE, 1);
      char *view = (char *)gen_shmat(handle, 0);
      u32 open_key = key;
      char *other = (char *)gen_shmat(gen_shmget(&open_key, 0, 0), 1);
      if (view == NULL || other == NULL) _exit(2);
      if (c.cut_to != 0) cut_segment(key, c.cut_to);
      // The child ends without its exit handlers: its segment's name goes now.
      peer_remove(key);
      if (gen_shmpopulate(view, 4 * PAGE) != c.populated) _exit(3);
      view[0] = 'a';
      view[3 * PAGE] = 'b';
      if (other[0] != 'a') _exit(4);
      if ((other[3 * PAGE] == 'b') == (c.cut_to != 0)) _exit(5);
      if ((gen_shmcut(view) != 0) != (c.cut_to != 0)) _exit(6);
      _exit(0);
    });
    EXPECT_TRUE(child.exited) << "signal " << child.signal << child.err;
    EXPECT_EQ(child.exit_code, 0) << c.cut_to << child.err;
  }
}

// Bus errors that no cut segment explains still end the process as before.
TEST(ShmCut, OtherBusErrorsStillEndTheProcess) {
  struct Case {
    bool fault;  // a real fault, else a signal sent by the process
  } cases[] = {{true}, {false}};
  for (const Case &c : cases) {
    ChildResult child = run_in_child([&] {
      u32 key = 0;
      char *view = (char *)gen_shmat(gen_shmget(&key, PAGE, 1), 0);
      if (view == NULL) _exit(2);
      // The child dies of the signal: its segment's name goes now.
      peer_remove(key);
      if (!c.fault) kill(getpid(), SIGBUS);
      // A file mapped past its end faults with a bus error too.
      FILE *file = tmpfile();
      char *past_end = (char *)mmap(NULL, PAGE, PROT_READ, MAP_SHARED, fileno(file), 0);
      if (past_end != MAP_FAILED) printf("%d", past_end[0]);
      _exit(0);
    });
    // Under AddressSanitizer its report ends the process instead.
    bool reported = child.exited && child.exit_code != 0 && child.err.find("BUS") != std::string::npos;
    EXPECT_TRUE((!child.exited && child.signal == SIGBUS) || reported) << c.fault << child.err;
  }
}

}  // namespace
