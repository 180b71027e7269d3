#include "gen_shm.h"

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

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "child_process.h"
#include "open_descriptors.h"
#include "private_shm.h"
#include "scripted_random.h"
#include "unprivileged.h"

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

// Our draws stay below 32768 unless that space is crowded, so a peer key with
// the top bit set and this process's id inside is one that no parallel test
// process touches.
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

// Holds, as a peer would, segments of size 0 under the keys given, and
// removes them at the end.
class Occupied {
 public:
  ~Occupied() {
    for (u32 key : held_) peer_remove(key);
  }
  bool add(u32 key) {
    if (segment_exists(key) || !peer_create(key, 0)) return false;
    held_.insert(key);
    return true;
  }

 private:
  std::set<u32> held_;
};

// A key below 32768 that names no segment now, from the top down: the draws
// of this and the other test processes are spread over the whole range.
u32 free_narrow_key() {
  u32 key = 0x7FFF - (u32)getpid() % 0x4000;
  while (segment_exists(key)) key--;
  return key;
}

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

// The words the random source gives, and the key a create takes: a word
// whose key names a segment, and all ones, are drawn again; the first draws
// keep to 15 bits, later ones take the whole word; the create gives up after
// its last draw, keeping that key.
TEST(ShmGet, KeysFollowTheDrawsAroundTakenNames) {
  const u32 taken = free_narrow_key();
  Occupied occupied;
  ASSERT_TRUE(occupied.add(taken));
  const u32 fresh = free_narrow_key();
  const u32 wide_taken = peer_key(6), wide_fresh = peer_key(7);
  ASSERT_TRUE(occupied.add(wide_taken));
  ASSERT_FALSE(segment_exists(wide_fresh));
  std::vector<u32> narrow_clashes(GEN_SHM_NARROW_DRAWS, taken | 0x55550000u);
  std::vector<u32> then_wide = narrow_clashes, all_clashes = narrow_clashes;
  then_wide.push_back(wide_fresh);
  all_clashes.resize(GEN_SHM_KEY_DRAWS, wide_taken);
  struct Case {
    const char *what;
    std::vector<u32> words;
    u32 size;
    bool made;
    u32 key;
  } cases[] = {
      {"a free key", {fresh | 0xABCD0000u}, PAGE, true, fresh},
      {"a clash draws again", {taken, fresh}, 2 * PAGE, true, fresh},
      {"all ones draws again", {0xFFFFFFFFu, fresh}, PAGE, true, fresh},
      {"past the narrow draws, whole words", then_wide, PAGE, true, wide_fresh},
      {"every draw taken", all_clashes, PAGE, false, wide_taken},
      {"size 0 fails and keeps its key", {fresh}, 0, false, fresh},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const int descriptors = open_descriptors();
    scripted_random_clear();
    for (u32 word : c.words) scripted_random_push(word);
    u32 key = 0;
    int handle = gen_shmget(&key, c.size, 1);
    EXPECT_EQ(key, c.key);
    EXPECT_EQ(segment_size(taken), 0) << "the clashing segment was changed";
    if (!c.made) {
      EXPECT_EQ(handle, -1);
      EXPECT_EQ(open_descriptors(), descriptors);
      if (c.size == 0) {
        EXPECT_FALSE(segment_exists(key));
      }
      continue;
    }
    ASSERT_GE(handle, 0);
    EXPECT_EQ(segment_size(key), c.size) << "the key names the new segment";
    char *view = (char *)gen_shmat(handle, 0);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(gen_shmdt(view), 0);
    EXPECT_FALSE(segment_exists(key));
  }
  scripted_random_clear();
}

// Processes that never seed anything draw keys of their own: nobody can
// name the segments a program will make before it makes them.
TEST(ShmGet, ProcessesDrawKeysNobodyCanForesee) {
  std::set<std::string> keys;
  for (int i = 0; i < 3; i++) {
    ChildResult child = run_in_child([] {
      u32 key = 0;
      if (gen_shmget(&key, PAGE, 1) >= 0) printf("%u", key);
      // The next child may draw the same key again.
      gen_shm_unlink_created();
    });
    EXPECT_FALSE(child.out.empty()) << child.err;
    keys.insert(child.out);
  }
  EXPECT_GT(keys.size(), 1u) << "every process drew the same key";
}

// Another local user may make names in /dev/shm for every key a program
// would draw first: the first 1,100 keys of the C library's generator
// unseeded, or all 32,768 keys of 15 bits. A create then draws around them.
// In a /dev/shm of the child's own, so that no test beside this one meets
// the crowd.
TEST(ShmGet, NamesAnotherUserTookFirstAreDrawnAround) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a /dev/shm of its own and to play another user";
  struct Case {
    const char *what;
    std::vector<u32> planted;
  } cases[] = {{"the first 1,100 keys of an unseeded generator", {}}, {"every key of 15 bits", {}}};
  srand(1);
  for (int i = 0; i < 1100; i++) cases[0].planted.push_back((u32)(rand() & 0x7FFF));
  for (u32 key = 0; key < 0x8000; key++) cases[1].planted.push_back(key);
  for (const Case &c : cases) {
    ChildResult child = run_in_child([&] {
      if (!use_private_shm()) _exit(2);
      ChildResult planter = run_in_child([&] {
        if (!become_unprivileged()) _exit(2);
        for (u32 key : c.planted)
          if (!segment_exists(key) && !peer_create(key, 0)) _exit(3);
      });
      if (!planter.exited || planter.exit_code != 0) _exit(4);
      // Where a process that never seeds the generator starts.
      srand(1);
      u32 key = 0;
      int handle = gen_shmget(&key, PAGE, 1);
      bool planted = std::find(c.planted.begin(), c.planted.end(), key) != c.planted.end();
      printf("%s", handle >= 0 && !planted && segment_size(key) == PAGE ? "made" : "not made");
    });
    EXPECT_EQ(child.out, "made") << c.what << ": exit " << child.exit_code << child.err;
  }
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
    if (gen_shmlost(view) != GEN_SHM_WHOLE) _exit(3);
    cut_segment(key, PAGE);
    if (view[PAGE] != 0 || view[4 * PAGE - 1] != 0) _exit(4);
    view[2 * PAGE] = 'b';
    if (view[2 * PAGE] != 'b' || view[0] != 'a' || gen_shmlost(view) != GEN_SHM_CUT) _exit(5);
    if (gen_shmdt(view) != 0) _exit(6);
    _exit(0);
  });
  EXPECT_TRUE(child.exited) << "signal " << child.signal << child.err;
  EXPECT_EQ(child.exit_code, 0) << child.err;
}

// A segment is sparse: on a full file system it is made, but its pages
// cannot be had. Its view then never faults either, and says there was no
// room rather than a cut, whether the pages were made present first or not.
// In a /dev/shm of the child's own.
TEST(ShmCut, PagesWithoutRoomNeverFaultTheViewAndAreToldFromACut) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a /dev/shm of its own";
  for (bool populated : {false, true}) {
    ChildResult child = run_in_child([&] {
      if (!use_private_shm(16 * PAGE)) _exit(2);
      u32 key = 0;
      char *view = (char *)gen_shmat(gen_shmget(&key, 32 * PAGE, 1), 0);
      if (view == NULL) _exit(3);
      view[0] = 'a';
      int filler = open("/dev/shm/filler", O_RDWR | O_CREAT | O_EXCL, 0600);
      std::vector<char> page(PAGE, 'x');
      while (write(filler, page.data(), page.size()) > 0) {
      }
      close(filler);
      if (populated && gen_shmpopulate(view, 32 * PAGE) != -1) _exit(4);
      memset(view, 'b', 32 * PAGE);
      if (view[0] != 'b' || gen_shmlost(view) != GEN_SHM_NO_ROOM) _exit(5);
      _exit(0);
    });
    EXPECT_TRUE(child.exited) << "signal " << child.signal << child.err;
    EXPECT_EQ(child.exit_code, 0) << "populated " << populated << child.err;
  }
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
      if (gen_shmlost(view) != (c.cut_to != 0 ? GEN_SHM_CUT : GEN_SHM_WHOLE)) _exit(6);
      _exit(0);
    });
    EXPECT_TRUE(child.exited) << "signal " << child.signal << child.err;
    EXPECT_EQ(child.exit_code, 0) << c.cut_to << child.err;
  }
}

// However many views a process holds, a cut under any of them never ends
// it: the views past the first thousand are guarded as the first are.
TEST(ShmCut, EveryViewIsGuardedHoweverMany) {
  ChildResult child = run_in_child([] {
    u32 key = 0;
    int handle = gen_shmget(&key, PAGE, 1);
    std::vector<char *> views;
    for (int i = 0; i < 1500; i++) {
      char *view = (char *)gen_shmat(handle, 0);
      if (view == NULL) _exit(2);
      views.push_back(view);
    }
    views[0][0] = 'a';
    cut_segment(key, 0);
    peer_remove(key);
    for (char *view : {views[0], views[1023], views[1024], views.back()})
      if (view[0] != 0 || gen_shmlost(view) != GEN_SHM_CUT) _exit(3);
    for (char *view : views)
      if (gen_shmdt(view) != 0) _exit(4);
    _exit(0);
  });
  EXPECT_TRUE(child.exited) << "signal " << child.signal << child.err;
  EXPECT_EQ(child.exit_code, 0) << child.err;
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

namespace {

// A segment another process made, read through a read-only handle: the
// bytes as they are now, a short read once it is cut, never a mapping, and
// one descriptor until it is closed.
TEST(ShmRead, ASegmentOpenedToReadIsReadThroughItsHandle) {
  const u32 peer = peer_key(8);
  ASSERT_TRUE(peer_create(peer, 2 * PAGE));
  int writer = shm_open(shm_name(peer).c_str(), O_RDWR, 0);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(pwrite(writer, "chunk", 5, PAGE), 5);
  const int descriptors = open_descriptors();
  u64 size = 0;
  int handle = gen_shmopen_read(peer, &size);
  ASSERT_GE(handle, 0);
  EXPECT_EQ(size, 2u * PAGE);
  EXPECT_EQ(open_descriptors(), descriptors + 1);
  EXPECT_EQ(gen_shmat(handle, 1), nullptr) << "a handle to read is never mapped";
  char bytes[8] = {};
  EXPECT_EQ(gen_shmread_at(handle, PAGE, bytes, 5), 5u);
  EXPECT_STREQ(bytes, "chunk");
  ASSERT_EQ(ftruncate(writer, PAGE + 2), 0);
  EXPECT_EQ(gen_shmread_at(handle, PAGE, bytes, 5), 2u) << "cut since it was opened";
  EXPECT_EQ(gen_shmread_at(handle, 4 * PAGE, bytes, 5), 0u);
  gen_shmread_close(handle);
  EXPECT_EQ(open_descriptors(), descriptors);
  close(writer);
  peer_remove(peer);
  EXPECT_EQ(gen_shmopen_read(peer, &size), -1) << "a missing segment";
  EXPECT_FALSE(segment_exists(peer));
}

// Opening to read asks for no more than reading: another user's segment
// that others may read but not write opens.
TEST(ShmRead, AnotherUsersSegmentThatMayOnlyBeReadOpens) {
  const u32 peer = peer_key(9);
  int fd = shm_open(shm_name(peer).c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fchmod(fd, geteuid() == 0 ? 0644 : 0444), 0);
  ASSERT_EQ(pwrite(fd, "trace", 5, 0), 5);
  close(fd);
  ChildResult child = run_in_child([&] {
    if (!become_unprivileged()) _exit(2);
    u32 key = peer;
    printf("%s ", gen_shmget(&key, 0, 0) == -1 ? "no write" : "write");
    u64 size = 0;
    int handle = gen_shmopen_read(peer, &size);
    char bytes[6] = {};
    printf("%s", handle >= 0 && gen_shmread_at(handle, 0, bytes, 5) == 5 ? bytes : "not read");
  });
  peer_remove(peer);
  EXPECT_EQ(child.out, "no write trace") << child.err;
}

}  // namespace
