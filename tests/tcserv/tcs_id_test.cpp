/*
 * Checks ids in their wire form, their log form, their comparison, the conversions to and from
 * process ids, the making of new ids, and the lists, sets and maps built on them. Small helpers
 * turn an id into bytes or text and back, so that the tests compare plain values. The permission
 * for the host-only flag and the id counters belong to the whole process, so tests that touch them
 * run in a child and cannot influence the others. Log texts are compared mostly with what the C
 * library's printf gives for the same format.
 */
#include "tcs_id.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "child_process.h"
#include "gen_alloc.h"
#include "output_capture.h"
#include "scoped_hook.h"
#include "ut_bytebuffer.h"

namespace {

// Collects the log form as the message log would, through the program's
// own printf engine.
class TextLog : public TcsLogSink {
 public:
  void vprintf(const char *format, va_list args) override {
    // The formatted piece is allocated for the caller and must be freed here. Pieces are appended,
    // because one id may be logged in several calls.
    char *piece = gen_vstrprintf(format, args);
    text += piece;
    free(piece);
  }
  std::string text;
};

std::string log_form(const TCS_ID &id) {
  TextLog log;
  TCS_ID::stpPrint(&id, &log);
  return log.text;
}

// The separate declaration carries the format attribute, which lets the compiler check the
// arguments against the format string; GCC does not accept it in this position on a definition.
std::string glibc(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string glibc(const char *format, ...) {
  char buffer[128];
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

std::vector<u8> encode(const TCS_ID &id) {
  UTByteBuffer body;
  body.putU8(0x7e);  // puts the id off the buffer's start, so alignment shows
  TCS_ID::stpEncode(&id, &body);
  // The result still begins with the 0x7e byte and the padding after it; a test that decodes the
  // bytes has to strip those four first.
  return std::vector<u8>(body.base(), body.base() + body.writeOffset());
}

TCS_ID decode(const std::vector<u8> &bytes) {
  UTByteBuffer body(bytes.data(), (int)bytes.size());
  TCS_ID id;
  TCS_ID::stpDecode(&id, &body, nullptr);
  return id;
}

std::vector<u8> words(u32 a, u32 b, u32 c, u32 d) {
  std::vector<u8> bytes;
  for (u32 w : {a, b, c, d})
    for (int i = 0; i < 4; i++) bytes.push_back((u8)(w >> (8 * i)));
  return bytes;
}

TEST(TcsIdWire, FourLittleEndianWordsAlignedToFourInOrderIdLowIdHighTypeUniquifier) {
  // The lead byte at offset 0 forces three zero bytes of padding before the id starts at offset 4.
  // The 64-bit id follows with its lower half first, then type 9, then uniquifier -2 as
  // 0xfffffffe.
  std::vector<u8> expected = {0x7e, 0, 0, 0};
  std::vector<u8> body = words(0x55667788, 0x11223344, 9, 0xfffffffe);
  expected.insert(expected.end(), body.begin(), body.end());
  EXPECT_EQ(encode(TCS_ID::fromId64(0x1122334455667788ull, 9, -2, 0)), expected);
}

TEST(TcsIdWire, DecodingGivesBackEveryFieldButTheHostFlag) {
  // The permission lasts for the process, so the test runs in a child.
  run_in_child([] {
    // Has to come before the id is made, since creating one with the host flag set and no
    // permission gives a warning.
    TCS_ID::allowHostOnlyFlag();
    TCS_ID sent = TCS_ID::fromId64(0x8000000100000002ull, 8, 77, 1);
    OutputCapture capture;
    std::vector<u8> bytes = encode(sent);
    // Sending an id with the host flag is reported as an error, but the id is written all the
    // same: 1 lead byte, 3 of padding and 16 of id make 20.
    ASSERT_EQ(capture.messages().size(), 1u);
    EXPECT_EQ(capture.messages()[0].code, GEN_LEVEL_ERROR);
    EXPECT_EQ(capture.messages()[0].text, "Attempting to send a TCS_ID with the host flag set.\n");
    ASSERT_EQ(bytes.size(), 20u);
    // Decoding starts at offset 0, so the lead byte and its padding are removed. The four words
    // have no room for the host flag, which is why the received id does not carry it.
    bytes.erase(bytes.begin(), bytes.begin() + 4);
    TCS_ID received = decode(bytes);
    EXPECT_EQ(received.getId(), sent.getId());
    EXPECT_EQ(received.getType(), 8);
    EXPECT_EQ(received.getUniquifier(), 77);
    EXPECT_FALSE(received.isHostOnly());
  });
}

TEST(TcsIdWire, TypesFromElevenUpCountUnsignedAndBecomeZeroWithOneWarningEach) {
  struct Case {
    u32 type;
    const char *warning;
  } cases[] = {{10, nullptr},
               {11, "Invalid TCS_ENTITY type 11 received.\n"},
               {0xffffffffu, "Invalid TCS_ENTITY type -1 received.\n"},
               {0x80000000u, "Invalid TCS_ENTITY type -2147483648 received.\n"}};
  for (const Case &c : cases) {
    OutputCapture capture;
    // Type 10 is the last one accepted. The limit is applied to the unsigned word, so 0xffffffff
    // and 0x80000000 are too large rather than negative, although the warning prints them as
    // signed numbers.
    TCS_ID id = decode(words(5, 0, c.type, 0));
    if (c.warning == nullptr) {
      EXPECT_EQ(id.getType(), (i32)c.type);
      EXPECT_TRUE(capture.messages().empty());
    } else {
      EXPECT_EQ(id.getType(), 0) << c.type;
      ASSERT_EQ(capture.messages().size(), 1u);
      EXPECT_EQ(capture.messages()[0].code, GEN_LEVEL_WARNING);
      EXPECT_EQ(capture.messages()[0].text, c.warning);
    }
  }
}

// Type 0 prints the root text whatever its other fields hold. An id above 32 bits is split into
// two halves, and so is 0xffffffff although its upper half is 0. The uniquifier appears only when
// it is not 0.
TEST(TcsIdLog, FormsMatchGlibcSnprintf) {
  struct Case {
    TCS_ID id;
    std::string expected;
  } cases[] = {
      {TCS_ID::nullId, "(Root node/INVALID ENTITY)"},
      {TCS_ID::fromId32(3, 0, 4, 0), "(Root node/INVALID ENTITY)"},
      {TCS_ID::fromId32(0x1234, 9, 0, 0), glibc("(0x%.8x, Thread)", 0x1234)},
      {TCS_ID::fromId32(0xffffffffu, 8, 0, 0), glibc("(0x%.8x_%8x, Address Space)", 0u, 0xffffffffu)},
      {TCS_ID::fromId64(0x100000005ull, 6, 3, 0), glibc("(0x%.8x_%8x, CPU, uniquifier: %d)", 1u, 5u, 3)},
      {TCS_ID::fromId32(1, 11, -4, 0), glibc("(0x%.8x, INVALID ENTITY TYPE, uniquifier: %d)", 1, -4)},
      {TCS_ID::fromId32(1, -1, 0, 0), "(0x00000001, INVALID ENTITY TYPE)"},
  };
  for (const Case &c : cases) EXPECT_EQ(log_form(c.id), c.expected);
  // Spelled out without the helper, to pin down that the lower half is padded with blanks and not
  // zeros: 5 becomes seven blanks and a 5.
  EXPECT_EQ(log_form(TCS_ID::fromId64(0x100000005ull, 6, 0, 0)), "(0x00000001_       5, CPU)");
}

TEST(TcsIdLog, EveryTypeNameAndTheTableEnds) {
  const char *names[] = {"Debugger", "Remote",      "Cluster",       "Board",  "Memory",
                         "CPU",      "Application", "Address Space", "Thread", "Group"};
  for (int type = 1; type <= 10; type++)
    EXPECT_EQ(log_form(TCS_ID::fromId32(2, type, 0, 0)), std::string("(0x00000002, ") + names[type - 1] + ")");
  // The name table has entries at both ends for values that are not real types, 0 and 11; beyond
  // them the lookup gives null, which a caller must expect.
  EXPECT_STREQ(tcs_entity_type_name(0), "INVALID");
  EXPECT_STREQ(tcs_entity_type_name(11), "MAX/INVALID");
  EXPECT_EQ(tcs_entity_type_name(12), nullptr);
  EXPECT_EQ(tcs_entity_type_name(-1), nullptr);
}

// Equality and order disagree on purpose for type 0: ids 1 and 2 are equal, yet one sorts before
// the other. A search by order therefore does not treat them as the same key, while a search by
// equality does.
TEST(TcsIdCompare, TypeZeroIdsAreAllEqualYetOrderedByTheirFields) {
  TCS_ID a = TCS_ID::fromId32(1, 0, 0, 0);
  TCS_ID b = TCS_ID::fromId32(2, 0, 9, 0);
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a != b);
  EXPECT_TRUE(a < b);
  EXPECT_FALSE(b < a);
  EXPECT_TRUE(a == TCS_ID::nullId);
}

TEST(TcsIdCompare, OrderIsTypeThenIdThenUniquifierThenFlag) {
  run_in_child([] {
    TCS_ID::allowHostOnlyFlag();
    // Ascending; each differs from the next in one field.
    TCS_ID ordered[] = {TCS_ID::fromId64(~0ull, -1, 0, 0),
                        TCS_ID::fromId32(0, 8, 0, 0),
                        TCS_ID::fromId32(0, 9, -5, 0),
                        TCS_ID::fromId32(0, 9, 0, 0),
                        TCS_ID::fromId32(5, 9, 3, 1),
                        TCS_ID::fromId32(5, 9, 5, 0),
                        TCS_ID::fromId32(5, 9, 5, 1),
                        TCS_ID::fromId64(0x100000000ull, 9, -9, 0),
                        TCS_ID::fromId64(0xffffffffffffffffull, 9, -9, 0),
                        TCS_ID::fromId32(0, 10, 0, 0)};
    // Every pair is tried in both directions, including each id with itself. Type and uniquifier
    // are compared as signed numbers (-1 before 8, -5 before 0), the id as unsigned, so all ones
    // comes last among the type 9 ids. The uniquifier outweighs the flag: 3 with the flag precedes
    // 5 without it.
    const int n = sizeof ordered / sizeof ordered[0];
    for (int i = 0; i < n; i++)
      for (int j = 0; j < n; j++) {
        EXPECT_EQ(ordered[i] < ordered[j], i < j) << i << " " << j;
        EXPECT_EQ(ordered[i] == ordered[j], i == j) << i << " " << j;
      }
  });
}

TEST(TcsIdPid, ConversionsAndTheirWarnings) {
  // The conversions run while the table is being built, with the expected value first in each row.
  // A failed conversion gives 0. In pidOf the number passed in serves only when the id is null; a
  // thread id takes precedence, so 7 with thread 9 gives 9.
  struct Case {
    u32 result;
    u32 actual;
    const char *warning;
  } cases[] = {
      {42, TCS_ID::fromPid(42).toPid(), nullptr},
      {0, TCS_ID::fromId32(42, 8, 0, 0).toPid(), "Attempting to convert a non-thread type TCS_ID into a PID.\n"},
      {0, TCS_ID::fromId32(42, 9, 1, 0).toPid(),
       "Attempting to convert a thread type TCS_ID with a non-0 uniquifier to a PID.\n"},
      {7, TCS_ID::pidOf(7, TCS_ID::nullId), nullptr},
      {9, TCS_ID::pidOf(7, TCS_ID::fromPid(9)), nullptr},
      {0, TCS_ID::pidOf(7, TCS_ID::fromId32(9, 6, 0, 0)), "Unable to convert non-thread TCS_ID to a pid.\n"},
  };
  // The results above came before the capture; the warnings are produced again inside it.
  for (const Case &c : cases) EXPECT_EQ(c.actual, c.result);
  OutputCapture capture;
  // These three calls must stay in the order of the rows that have a warning, because the messages
  // are compared by position.
  TCS_ID::fromId32(42, 8, 0, 0).toPid();
  TCS_ID::fromId32(42, 9, 1, 0).toPid();
  TCS_ID::pidOf(7, TCS_ID::fromId32(9, 6, 0, 0));
  std::vector<std::string> expected;
  for (const Case &c : cases)
    if (c.warning != nullptr) expected.push_back(c.warning);
  ASSERT_EQ(capture.messages().size(), expected.size());
  for (size_t i = 0; i < expected.size(); i++) {
    EXPECT_EQ(capture.messages()[i].code, GEN_LEVEL_WARNING);
    EXPECT_EQ(capture.messages()[i].text, expected[i]);
  }
}

TEST(TcsIdPid, InterchangeAndAsThread) {
  TCS_ID thread = TCS_ID::fromId32(5, 9, 2, 0);
  // A thread id is returned whole, uniquifier included, and the pid is ignored; a null id is
  // replaced by one made from the pid. Any other type gives an id of type 0 and a warning.
  EXPECT_TRUE(TCS_ID::interchangePid(3, thread) == thread);
  EXPECT_TRUE(TCS_ID::interchangePid(3, TCS_ID::nullId) == TCS_ID::fromPid(3));
  {
    OutputCapture capture;
    EXPECT_EQ(TCS_ID::interchangePid(3, TCS_ID::fromId32(5, 8, 0, 0)).getType(), 0);
    EXPECT_EQ(capture.joined(), "4:Unable to interchange a non-thread TCS_ID and a pid.\n");
  }
  // Only the 64-bit number survives: the type becomes thread and the uniquifier 4 is reset to 0. A
  // null id is turned into a thread id as well.
  TCS_ID asThread = TCS_ID::asThread(TCS_ID::fromId64(0x700000001ull, 8, 4, 0));
  EXPECT_EQ(asThread.getId(), 0x700000001ull);
  EXPECT_EQ(asThread.getType(), 9);
  EXPECT_EQ(asThread.getUniquifier(), 0);
  EXPECT_EQ(TCS_ID::asThread(TCS_ID::nullId).getType(), 9);
}

TEST(TcsIdMake, CountersPerTypeAndUniquifiers) {
  run_in_child([] {
    std::vector<u64> threads, spaces;
    for (int i = 0; i < 3; i++) {
      // Each type has a counter of its own starting at 1, so drawing an address space id in the
      // second pass leaves no gap in the thread ids. The child process guarantees counters that no
      // earlier test has moved.
      threads.push_back(TCS_ID::next(9).getId());
      if (i == 1) spaces.push_back(TCS_ID::next(8).getId());
    }
    EXPECT_EQ(threads, (std::vector<u64>{1, 2, 3}));
    EXPECT_EQ(spaces, (std::vector<u64>{1}));
    EXPECT_EQ(TCS_ID::makeUnique(5, 9, 0).getUniquifier(), 1);
    EXPECT_EQ(TCS_ID::makeUnique(5, 9, 0).getUniquifier(), 2);
  });
}

// The two ways to set the flag without permission differ: creating an id with it only warns and
// still sets it, while setHostOnly on an existing id fails an assertion that ends the process with
// code 1.
TEST(TcsIdMake, HostOnlyFlagWithoutPermission) {
  ChildResult warned = run_in_child([] {
    OutputCapture capture;
    TCS_ID id = TCS_ID::fromId32(1, 9, 0, 1);
    EXPECT_TRUE(id.isHostOnly());
    EXPECT_EQ(capture.joined(), "4:Attempting to create a host only TCS_ID.\n");
  });
  EXPECT_TRUE(warned.exited);
  ChildResult asserted = run_in_child([] {
    TCS_ID id = TCS_ID::fromPid(1);
    id.setHostOnly();
  });
  EXPECT_TRUE(asserted.exited);
  EXPECT_EQ(asserted.exit_code, 1);
  EXPECT_NE(asserted.err.find("TCS_ID::isHostOnlyFlagAllowed()"), std::string::npos) << asserted.err;
}

TEST(TcsIdContainers, CountedArraysAndLists) {
  TCS_ID ids[] = {TCS_ID::fromPid(1), TCS_ID::fromPid(2)};
  // A count of 0 matches every id, so an empty array means no restriction. The checked variant
  // additionally asserts that a count above 0 comes with an array.
  EXPECT_TRUE(tcs_id_list_matches({0, nullptr}, TCS_ID::fromPid(9)));
  EXPECT_TRUE(tcs_id_list_matches({2, ids}, TCS_ID::fromPid(2)));
  EXPECT_FALSE(tcs_id_list_matches({2, ids}, TCS_ID::fromPid(3)));
  EXPECT_TRUE(tcs_id_list_matches_checked({0, nullptr}, TCS_ID::fromPid(3)));
  ChildResult asserted = run_in_child([] { tcs_id_list_matches_checked({1, nullptr}, TCS_ID::fromPid(3)); });
  EXPECT_EQ(asserted.exit_code, 1);

  UTList list;
  // The last argument is the answer for an empty list; it lets the caller decide whether empty
  // means all or none.
  EXPECT_TRUE(tcs_id_list_contains(&list, TCS_ID::fromPid(1), 1));
  EXPECT_FALSE(tcs_id_list_contains(&list, TCS_ID::fromPid(1), 0));
  for (u32 pid : {1, 1, 2, 1, 3, 3}) tcs_id_list_append(&list, TCS_ID::fromPid(pid));
  // Only neighbours are merged: 1 1 2 1 3 3 becomes 1 2 1 3. The removal below then takes just the
  // first 1, leaving 2 1 3.
  tcs_id_list_unique(&list);
  std::vector<u32> pids;
  for (UTListNode *n = list.head; n != nullptr; n = n->next) pids.push_back(static_cast<TcsIdNode *>(n)->id.toPid());
  EXPECT_EQ(pids, (std::vector<u32>{1, 2, 1, 3}));
  EXPECT_EQ(list.count, 4);
  EXPECT_TRUE(tcs_id_list_remove(&list, TCS_ID::fromPid(1)));
  EXPECT_FALSE(tcs_id_list_remove(&list, TCS_ID::fromPid(9)));
  EXPECT_EQ(static_cast<TcsIdNode *>(list.head)->id.toPid(), 2u);
  EXPECT_TRUE(tcs_id_list_contains(&list, TCS_ID::fromPid(1), 0));

  UTList copy;
  // The id already in the target must vanish on assignment, or the count would be 4 instead of 3.
  tcs_id_list_append(&copy, TCS_ID::fromPid(99));
  tcs_id_list_assign(&copy, &list);
  EXPECT_EQ(copy.count, 3);
  EXPECT_EQ(tcs_id_node_compare(static_cast<TcsIdNode *>(copy.head), static_cast<TcsIdNode *>(copy.tail)), -1);
  EXPECT_EQ(tcs_id_node_compare(static_cast<TcsIdNode *>(copy.tail), static_cast<TcsIdNode *>(copy.head)), 1);
  EXPECT_EQ(tcs_id_node_compare(static_cast<TcsIdNode *>(copy.head), static_cast<TcsIdNode *>(list.head)), 0);
  copy.deleteAll();
  list.deleteAll();
}

// Newest thread first, by process id alone.
int by_pid_descending(const TCS_ID &a, const TCS_ID &b) {
  // The ids are 64 bits wide, and a difference cut down to int could have the wrong sign; two
  // comparisons give 1, 0 or -1 exactly.
  return (a.getId() < b.getId()) - (a.getId() > b.getId());
}

TEST(TcsIdContainers, ListsSortByTheCallersOrderOfIds) {
  UTList list;
  // Process 7 comes with uniquifier 1 before 0, the reverse of the ids' own order, so the result
  // shows that the caller's order was used and that ties keep their place.
  const TCS_ID ids[] = {TCS_ID::fromPid(2), TCS_ID::fromId32(7, TCS_ENTITY_THREAD, 1, 0), TCS_ID::fromPid(9),
                        TCS_ID::fromPid(7)};
  for (const TCS_ID &id : ids) tcs_id_list_append(&list, id);
  list.sort(true, reinterpret_cast<void *>(by_pid_descending), tcs_id_node_compare_with);
  std::vector<std::pair<u64, i32>> order;
  for (UTListNode *n = list.head; n != nullptr; n = n->next) {
    const TCS_ID &id = static_cast<TcsIdNode *>(n)->id;
    order.push_back({id.getId(), id.getUniquifier()});
  }
  // The two ids of process 7 are equal in that order and keep theirs.
  EXPECT_EQ(order, (std::vector<std::pair<u64, i32>>{{9, 0}, {7, 1}, {7, 0}, {2, 0}}));
  list.deleteAll();
}

TEST(TcsIdContainers, SetsAndMapsKeepTheOrder) {
  TcsIdSet set;
  for (u32 pid : {5, 1, 3}) set.insert(TCS_ID::fromPid(pid));
  set.insert(TCS_ID::fromId32(9, 8, 0, 0));
  EXPECT_TRUE(tcs_id_set_contains(&set, TCS_ID::fromPid(3)));
  EXPECT_TRUE(tcs_id_set_erase(&set, TCS_ID::fromPid(3)));
  EXPECT_FALSE(tcs_id_set_erase(&set, TCS_ID::fromPid(3)));
  // The new list belongs to the caller, who deletes its nodes and then the list itself. Address
  // space 9 comes before thread 1 because type is compared before the number.
  UTList *list = tcs_id_list_from_set(&set);
  std::vector<std::pair<i32, u64>> seen;
  for (UTListNode *n = list->head; n != nullptr; n = n->next) {
    const TCS_ID &id = static_cast<TcsIdNode *>(n)->id;
    seen.push_back({id.getType(), id.getId()});
  }
  EXPECT_EQ(seen, (std::vector<std::pair<i32, u64>>{{8, 9}, {9, 1}, {9, 5}}));
  list->deleteAll();
  delete list;

  TcsIdMap map;
  *map.findOrInsert(TCS_ID::fromPid(2)) = 20;
  *map.findOrInsert(TCS_ID::fromPid(1)) = 10;
  // Inserting a key that exists fails and leaves the stored 20 untouched, unlike writing through
  // the pointer from findOrInsert.
  EXPECT_FALSE(map.insert(TCS_ID::fromPid(2), 99));
  EXPECT_EQ(map.find(TCS_ID::fromPid(2))->value, 20u);
  // There is no key with uniquifier 5, so floor falls back to the greatest key below it, process 1
  // with uniquifier 0.
  EXPECT_EQ(map.floor(TCS_ID::fromId32(1, 9, 5, 0))->value, 10u);
}

// Nodes from a block of storage, handed out upwards or downwards, so that a
// later node lies above or below an earlier one; other blocks go to the
// allocator before.
class NodeArena {
 public:
  explicit NodeArena(bool downwards) : downwards_(downwards) {
    // The arena must be made before its functions are installed as hooks. Otherwise it would save
    // take and give as the functions to fall back on, and they would call themselves without end.
    saved_calloc = gen_calloc_hook;
    saved_free = gen_free_hook;
    current = this;
  }
  ~NodeArena() { current = nullptr; }

  static void *take(unsigned count, unsigned size) {
    NodeArena *arena = current;
    // Requests over 256 bytes, and any after the eight blocks are used up, go to the saved
    // allocator. The product is formed in 64 bits so that it cannot wrap and pass for a small one.
    if ((u64)count * size > kBlock || arena->used_ == kBlocks) return saved_calloc(count, size);
    // Downwards the blocks go out as 7, 6, 5 and so on, upwards as 0, 1, 2.
    unsigned index = arena->downwards_ ? kBlocks - 1 - arena->used_ : arena->used_;
    arena->used_++;
    // Blocks are not handed out twice and the storage starts zeroed, so the zero-filled memory
    // expected of a calloc function is given without clearing it here.
    return arena->storage_ + index * kBlock;
  }
  static void give(void *block) {
    char *at = (char *)block;
    // A block from the arena is simply dropped, as the storage lives and dies with the arena;
    // passing it to the real free function would corrupt the heap.
    if (at >= current->storage_ && at < current->storage_ + sizeof current->storage_) return;
    saved_free(block);
  }


 private:
  static inline gen_calloc_fn saved_calloc = nullptr;
  static inline gen_free_fn saved_free = nullptr;
  static const unsigned kBlock = 256, kBlocks = 8;
  // The hooks are plain functions without a context argument, so they reach the arena through this
  // pointer, and only one arena can be in use at a time.
  static inline NodeArena *current = nullptr;
  bool downwards_;
  unsigned used_ = 0;
  alignas(16) char storage_[kBlock * kBlocks] = {};
};

// Allowing equal keys, a second entry for process 2 is kept beside the
// first, whichever of the two nodes lies lower, and each is reached through
// its node.
TEST(TcsIdContainers, EqualKeysAreKeptApartWhereverTheirNodesLie) {
  for (bool downwards : {false, true}) {
    SCOPED_TRACE(downwards ? "later nodes lower" : "later nodes higher");
    // The order of these declarations matters in both directions: the arena saves the hooks before
    // they are replaced, and on leaving the loop body the map goes first, while the arena that
    // holds its nodes is still there.
    NodeArena arena(downwards);
    ScopedHook<gen_calloc_fn> calloc_hook(gen_calloc_hook, NodeArena::take);
    ScopedHook<gen_free_fn> free_hook(gen_free_hook, NodeArena::give);
    TcsIdMap map;
    *map.findOrInsert(TCS_ID::fromPid(1)) = 10;
    TcsIdMap::Node *first = map.insertAllowingEqual(TCS_ID::fromPid(2), 20);
    TcsIdMap::Node *second = map.insertAllowingEqual(TCS_ID::fromPid(2), 21);
    // Confirms the set-up: if the two nodes did not lie in the intended direction, the checks
    // below would not cover the case.
    ASSERT_EQ((uintptr_t)second < (uintptr_t)first, downwards);
    EXPECT_EQ(map.count(), 3u);
    TcsIdMap::Node *low = map.lowerBound(TCS_ID::fromPid(2));
    ASSERT_NE(low, nullptr);
    TcsIdMap::Node *high = low->next;
    // Which of the equal entries comes first is left open. What must hold is that the two are
    // neighbours, that lowerBound finds the first and that upperBound gives the one after the
    // second.
    EXPECT_TRUE((low == first && high == second) || (low == second && high == first));
    EXPECT_EQ(map.upperBound(TCS_ID::fromPid(2)), high->next);
    // The key alone cannot tell the two entries apart, so the node is passed as well and decides
    // which one is reached: 20 for the first, 21 for the second.
    EXPECT_EQ(map.splay(TCS_ID::fromPid(2), first)->value, 20u);
    EXPECT_EQ(map.splay(TCS_ID::fromPid(2), second)->value, 21u);
    EXPECT_EQ(map.find(TCS_ID::fromPid(1))->value, 10u);
  }
}

}  // namespace
