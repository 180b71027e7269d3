// The TracePlugin protocol against bytes built by hand from the field ids,
// types and orders of the protocol (not with the generated encoders): the
// frame of a sent DecodeResponse, the decoding of received messages, the
// reply of Configure, the records' log texts and the unknown-message line.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "fake_decoder.h"
#include "gen_alloc.h"
#include "gen_string.h"
#include "hand_built_message.h"
#include "output_capture.h"
#include "trace_plugin_records.h"
#include "trace_plugin_stp.h"

namespace {

// A service whose Decode and Configure record and answer fixed values.
class ProbeService : public TracePluginSTP {
 public:
  // Local number 1 and remote number 2 match the header that received() writes.
  explicit ProbeService(STPTransport *transport) : TracePluginSTP(transport, 1, 2) { negotiateIdentity(); }
  // Stores the numeric arguments in one list, in the order of these pushes, which the expected
  // list of the Decode test repeats entry by entry. Texts are copied, since the message they come
  // from is deleted before the test looks at them.
  void Decode(u32 shm_key, u32 packet_offset, u32 num_packets, u32 max_packets, u32 trigger_packet,
              TraceTargetState *target_state, u8 first_chunk, u8 last_chunk, const char *start_cookie,
              const char *end_cookie, const char *, u64 last_timestamp, u8 last_timestamp_set) override {
    seen.push_back(shm_key);
    seen.push_back(packet_offset);
    seen.push_back(num_packets);
    seen.push_back(max_packets);
    seen.push_back(trigger_packet);
    seen.push_back(target_state->start_halted);
    seen.push_back(target_state->start_address);
    seen.push_back(target_state->start_tid.getId());
    seen.push_back(first_chunk);
    seen.push_back(last_chunk);
    seen.push_back(last_timestamp);
    seen.push_back(last_timestamp_set);
    // The two cookies are kept in different ways: the first just as absent or present, the second
    // as its text.
    cookie_was_null = start_cookie == nullptr;
    end_cookie_text = end_cookie != nullptr ? end_cookie : "(null)";
  }
  // Fills fixed answers whatever the request says. The string array, its strings and the register
  // array come from the allocator hooks and are not freed here; they pass to the caller.
  void Configure(u8, u8, u8, u8, u8, u8, u8, u32, TraceConfigItems *, const char *, TraceConfigItems *, char **,
                 TraceTriggerCaps *, TracePluginInfo *, char **, u32 *, u32 *result, u32 *num_osa_commands,
                 char ***osa_commands, u32 *num_registers, u32 **registers) override {
    *result = 1;
    *num_osa_commands = 2;
    *osa_commands = (char **)gen_calloc_hook(2, sizeof(char *));
    (*osa_commands)[0] = gen_strdup("ps");
    (*osa_commands)[1] = gen_strdup("tasks");
    *num_registers = 1;
    *registers = (u32 *)gen_calloc_hook(1, sizeof(u32));
    (*registers)[0] = 31;
  }
  // Records the length of every choice in the items received. The size of choice_lengths therefore
  // shows how many choices the decoder kept, not how many the message announced.
  void CheckConfigItemChange(const char *, TraceConfigItems *items_in, TraceConfigItems *, char **,
                             u32 *result) override {
    *result = 1;
    for (u32 i = 0; i < items_in->num; i++) {
      const TraceConfigItem &item = items_in->items[i];
      for (u32 c = 0; c < item.num_choices; c++) choice_lengths.push_back(strlen(item.choices[c]));
    }
  }
  std::vector<u64> seen;
  std::vector<size_t> choice_lengths;
  bool cookie_was_null = false;
  std::string end_cookie_text;
};

// Counts the bytes asked of the allocator hooks while it lives.
class AllocationCount {
 public:
  // Starts the total at zero and puts the counting functions in place of the hooks. The hooks are
  // plain function pointers without a context argument, so the total has to be static and just one
  // counter can be alive at a time.
  AllocationCount() {
    bytes = 0;
    gen_calloc_hook = counting_calloc;
    gen_realloc_hook = counting_realloc;
  }
  // Puts the library's default functions back, not whatever was installed before the counter.
  ~AllocationCount() {
    gen_calloc_hook = gen_default_calloc;
    gen_realloc_hook = gen_default_realloc;
  }
  static u64 bytes;

 private:
  static void *counting_calloc(unsigned count, unsigned size) {
    // The cast comes before the product: 0x80000000 elements of 8 bytes would wrap to 0 in 32 bits
    // and a huge request would go unnoticed.
    bytes += (u64)count * size;
    return gen_default_calloc(count, size);
  }
  static void *counting_realloc(void *block, int size) {
    // Adds the full new size, not the growth, and frees are not subtracted. A block made with 100
    // bytes and grown to 200 counts as 300, so the total is at least the memory in use.
    bytes += (u64)size;
    return gen_default_realloc(block, size);
  }
};
u64 AllocationCount::bytes = 0;

class TracePluginProtocol : public ::testing::Test {
 protected:
  // The service was built on the transport, so it is released first.
  ~TracePluginProtocol() override {
    service->release();
    transport->release();
  }
  OutputCapture capture;
  STPTransport *transport = new STPTransport(32768);
  ProbeService *service = new ProbeService(transport);
};

TEST_F(TracePluginProtocol, DecodeResponseGoesOutWithItsThirteenFieldsAndHeaderFlagsA) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  transport->bindFD(fds[0], nullptr);
  RecordingLog log;
  // The send log is attached before the call so that the same send yields both the frame and its
  // log text.
  service->setSendLog(&log);
  service->DecodeResponse(5, 2, 0, "{}", 2, "{\"a\":1}", 0, 1, 0x1122334455667788ull, 3, nullptr, 0, 1, 0, nullptr,
                          nullptr);
  // Makes the transport write the queued frame to the socket; without it the recv below could find
  // nothing to read and wait.
  transport->handleWrite(nullptr);
  u8 frame[512];
  ssize_t n = recv(fds[1], frame, sizeof frame, 0);
  // Closed before the first ASSERT that follows, so a failing check cannot leave the descriptor
  // open.
  close(fds[1]);
  ASSERT_GE(n, 44);
  u32 header[11];
  memcpy(header, frame, sizeof header);
  EXPECT_EQ(header[0], 44u);
  EXPECT_EQ(header[6], STP_MSG_BINARY);
  EXPECT_EQ(header[7], 0u) << "the peer's id of DecodeResponse";
  // 0xA is the bits 8 and 2 together.
  EXPECT_EQ(header[8], 0xAu);
  Body expected;
  // The fields are listed in the order in which they must leave, which is not ascending by id. The
  // one-byte flags take a padded word each.
  expected.u32f(168, 5).u32f(133, 2).u32f(176, 0).str(174, "{}").u32f(47, 2).str(45, "{\"a\":1}").u8f(46, 0);
  // The null description goes out as length 0. The log line below prints it as "", so only the
  // frame tells null from empty.
  expected.u32f(181, 1).u64f(137, 0x1122334455667788ull).u64f(138, 3).str(49, nullptr).u8f(88, 0).u8f(116, 1).end();
  // The header's body size is checked against the expected bytes before the bytes themselves are
  // compared.
  ASSERT_EQ(header[1], (u32)expected.bytes.size());
  EXPECT_EQ(Bytes(frame + 44, frame + n), expected.bytes);
  service->setSendLog(nullptr);
  ASSERT_EQ(log.records.size(), 1u);
  EXPECT_EQ(log.records[0],
            "SEND: DecodeResponse: shm_key:0x5, num_packets:0x2, start_offset:0x0, start_cookie:\"{}\", "
            "end_offset:0x2, end_cookie:\"{\"a\":1}\", end_cookie_not_valid:0x0, stop_reason:1, "
            "opcode_miss_addr:0x1122334455667788, opcode_miss_aid:0x3, error_description:\"\", "
            "have_secondary_sync:0x0, need_secondary_sync:0x1\n");
}

// The dispatcher gets a null reply, so the handler's results have nowhere to go and the send log
// must stay empty, while the receive log gets its one line.
TEST_F(TracePluginProtocol, ACallWithoutReplyRequestIsHandledAndNothingIsEncodedOrLogged) {
  RecordingLog sent, got;
  service->setSendLog(&sent);
  service->setReceiveLog(&got);
  Body init;
  // Only field 9 is sent. It appears in the text as arch:1234, in decimal, and the absent fields
  // print as zero.
  init.u32f(9, 1234);
  Body body;
  body.structure(97, init).end();
  STPMessage *message = received(5, body);
  service->handleBinaryMessage(message, nullptr, 5);
  delete message;
  service->setSendLog(nullptr);
  service->setReceiveLog(nullptr);
  EXPECT_TRUE(sent.records.empty());
  ASSERT_EQ(got.records.size(), 1u);
  EXPECT_NE(got.records[0].find("RECV: Initialize: init_data:{version:0x0 core_num:0x0 arch:1234 cpu_type:{"),
            std::string::npos)
      << got.records[0];
}

TEST_F(TracePluginProtocol, DecodeArrivesInFormatOrderWithFlagsAsZeroOrOneAndAbsentTextsNull) {
  Body state;
  // Sent as 2 on purpose: the handler must see 1.
  state.u8f(175, 2).u64f(172, 0x80001000ull);
  // This struct holds four bare words instead of tagged fields, 16 bytes in all, so structure()
  // does not fit and it is written by hand. The first word, 7, is the id the handler reads.
  state.tag(177, 0x40);
  state.word(16);
  for (u32 w : {7u, 0u, 9u, 0u}) state.word(w);
  Body body;
  // Field 61 is sent as 5 and must arrive as 1. Field 174, the start cookie, is left out and must
  // arrive as null.
  body.u32f(168, 77).u32f(142, 3).u32f(133, 4).u32f(110, 9).u32f(205, 1).structure(193, state).u8f(61, 5);
  body.u8f(105, 0).str(45, "{}").u64f(106, 0x100000002ull).u8f(107, 1).end();
  STPMessage *message = received(4, body);
  service->handleBinaryMessage(message, nullptr, 4);
  delete message;
  // In the order of the pushes in Decode: five packet numbers, then the target state as 1, the
  // address and 7, then the two chunk flags 1 and 0, then the timestamp and its flag.
  std::vector<u64> expected = {77, 3, 4, 9, 1, 1, 0x80001000ull, 7, 1, 0, 0x100000002ull, 1};
  EXPECT_EQ(service->seen, expected);
  EXPECT_TRUE(service->cookie_was_null);
  EXPECT_EQ(service->end_cookie_text, "{}");
}

TEST_F(TracePluginProtocol, ConfigureReplyCarriesTheNamedCountThenTheArrayConvention) {
  Body body;
  body.u8f(150, 1).end();
  STPMessage *message = received(3, body);
  // The reply answers sequence 2, the sequence received() gives its messages, and uses the same
  // conversation.
  STPMessage *reply = STPMessage::create(1, 2, STP_MSG_REPLY, STP_ID_BY_NAME, 2, 0, 0x10001, 1);
  service->handleBinaryMessage(message, reply, 3);
  // The body is copied out here, so the reply can be deleted before the checks.
  Bytes got = body_of(reply);
  delete reply;
  delete message;
  Body osa;
  // The named count 132 must come directly before the count 22 and the strings, and the register
  // count 134 directly behind them; one search for the joined bytes checks the contents and the
  // order.
  osa.u32f(132, 2).u32f(22, 2).str(23, "ps").str(23, "tasks").u32f(134, 1);
  EXPECT_TRUE(contains(got, osa.bytes));
  Body registers;
  // A counted array rather than tagged elements: length 8 is the count word plus one 4-byte
  // register number.
  registers.tag(153, 0x50);
  registers.word(8);
  registers.word(1);
  registers.word(31);
  EXPECT_TRUE(contains(got, registers.bytes));
  Body result;
  result.u32f(160, 1);
  EXPECT_TRUE(contains(got, result.bytes));
}

// An item whose name comes before its type, so that every field of it is
// found by a scan, with a choices array announcing 2^31 elements before one
// long string: the decoded message holds that string a bounded number of
// times, not once per element the scope could hold.
TEST_F(TracePluginProtocol, ConfigItemWithAHugeChoiceCountCostsMemoryBoundByItsSize) {
  // Long enough that a second copy of the string would stand out in the byte total.
  const std::string choice(16384, 'c');
  Body item;
  // Both the named count and the element count claim 2^31 choices, but a single string follows.
  item.str(115, "mode").u32f(206, 3).u32f(125, 0x80000000u).u32f(22, 0x80000000u).str(23, choice.c_str());
  Body items;
  items.u32f(121, 1).u32f(22, 1).structure(23, item);
  Body body;
  body.str(18, "mode").structure(103, items).end();
  STPMessage *message = received(2, body);
  STPMessage *reply = STPMessage::create(1, 2, STP_MSG_REPLY, STP_ID_BY_NAME, 2, 0, 0x10001, 1);
  {
    // The inner scope limits the counting to the decoding and the handler, and puts the hooks back
    // before the messages are deleted.
    AllocationCount count;
    service->handleBinaryMessage(message, reply, 2);
    // The body is a little over 16 KiB, so the limit is about 66 KB. Room for 2^31 elements would
    // take 2 GiB even at one byte each.
    EXPECT_LE(AllocationCount::bytes, 4 * body.bytes.size()) << "bytes allocated for a " << body.bytes.size()
                                                              << "-byte body";
  }
  delete reply;
  delete message;
  // The braces make a vector with one entry of value 16384, not a vector of 16384 entries.
  EXPECT_EQ(service->choice_lengths, std::vector<size_t>{choice.size()}) << "the one choice present, once";
}

TEST_F(TracePluginProtocol, AnUnknownMessageIdIsLoggedAndHandledByNothing) {
  RecordingLog log;
  service->setReceiveLog(&log);
  Body body;
  body.u32f(168, 1).end();
  STPMessage *message = received(10, body);
  service->handleBinaryMessage(message, nullptr, 10);
  delete message;
  service->setReceiveLog(nullptr);
  ASSERT_EQ(log.records.size(), 1u);
  EXPECT_EQ(log.records[0], "RECV: TracePlugin_plugin_Impl: Received unknown message ID: 10\n");
  // Decode would have added entries here, so an empty list shows that it did not run for the
  // unknown id.
  EXPECT_TRUE(service->seen.empty());
}

TEST_F(TracePluginProtocol, ShmDoneIsLoggedWithItsFieldInHex) {
  RecordingLog log;
  service->setReceiveLog(&log);
  Body body;
  // 0x1f is 31, a value whose decimal and hex texts differ.
  body.u32f(168, 0x1f).end();
  STPMessage *message = received(7, body);
  service->handleBinaryMessage(message, nullptr, 7);
  delete message;
  service->setReceiveLog(nullptr);
  ASSERT_EQ(log.records.size(), 1u);
  EXPECT_EQ(log.records[0], "RECV: ShmDone: shm_key:0x1f\n");
}

// A counted array of u64 (tag type 0x50: length, count, then each element
// high word first).
Body &u64_array(Body &body, u32 id, const std::vector<u64> &values) {
  body.tag(id, 0x50);
  // The length counts the count word and 8 bytes per value, but not itself: two values give 20.
  body.word(4 + 8 * (u32)values.size());
  body.word((u32)values.size());
  for (u64 value : values) {
    body.word((u32)(value >> 32));
    body.word((u32)value);
  }
  return body;
}

TEST_F(TracePluginProtocol, U64ArrayElementsAreLoggedWhole) {
  Body lookup;
  lookup.u32f(122, 2);
  // The first value needs more than 32 bits, so a log that printed just the low half would show
  // 0x23456789 and fail.
  u64_array(lookup, 173, {0x123456789ull, 0x10});
  u64_array(lookup, 44, {0xfedcba9876543210ull, 0x20}).end();
  Body validate;
  validate.u32f(166, 7).u32f(126, 1);
  u64_array(validate, 36, {0x100000000ull});
  u64_array(validate, 35, {0x1ffffffffull}).end();
  struct Case {
    u32 id;
    // References, so lookup and validate have to outlive the table, which they do as locals
    // declared before it.
    const Body &body;
    const char *line;
  } cases[] = {
      {8, lookup,
       "RECV: SymbolLookupResult: num_address_pairs:0x2, start_addresses:0x123456789, 0x10, , "
       "end_addresses:0xfedcba9876543210, 0x20, \n"},
      {9, validate,
       "RECV: ValidateReconstructorSetup: seed:0x7, num_device_ranges:0x1, device_range_start_addrs:0x100000000, , "
       "device_range_end_addrs:0x1ffffffff, \n"},
  };
  for (const Case &c : cases) {
    // A new log for each case, so one record is expected each time.
    RecordingLog log;
    service->setReceiveLog(&log);
    STPMessage *message = received(c.id, c.body);
    service->handleBinaryMessage(message, nullptr, c.id);
    delete message;
    service->setReceiveLog(nullptr);
    ASSERT_EQ(log.records.size(), 1u);
    EXPECT_EQ(log.records[0], c.line);
  }
}

// An address-space record: a named count of 3 over two elements, a reverse
// flag of 2, relocation addresses.
TEST(TracePluginRecords, AnAddressSpaceKeepsTheElementsDecodedAndPrintsItsRelocations) {
  OutputCapture capture;
  Body range;
  range.u64f(4, 0x1000).u64f(170, 0x10);
  Body reloc;
  // Two bare words, low half first, unlike the tagged u64 fields. Together they are the
  // 0000000189abcdef of the log text.
  reloc.tag(196, 0x40);
  reloc.word(8);
  reloc.word(0x89abcdef);
  reloc.word(0x1);
  Body space;
  // The named count 131 says 3 while the element count 22 and the structs that follow say 2.
  space.u8f(101, 2).u32f(131, 3).u32f(22, 2).structure(23, range).structure(23, range).u8f(80, 1);
  space.structure(155, reloc);
  Body body;
  // The empty field 1 stands before the record, so entering field 100 has to step over it.
  body.structure(1, Body()).structure(100, space).end();
  STPMessage *message = received(0, body);
  i32 map[TRACEPLUGIN_FIELD_COUNT];
  // The decoder takes its field ids through this map; mapping each id to itself means the ids
  // written above are the ones it looks for.
  for (i32 i = 0; i < TRACEPLUGIN_FIELD_COUNT; i++) map[i] = i;
  u32 saved[2];
  // Narrows the message to the inside of field 100 and keeps the former scope in saved, which
  // binLeaveField needs to restore it.
  message->binEnterField(saved, 100);
  AddressSpace decoded;
  TracePlugin_decode_address_space(&decoded, message, map);
  message->binLeaveField(saved);
  // The record is checked after its message is gone, so it must not depend on the message's
  // memory.
  delete message;
  EXPECT_EQ(decoded.num_mem_ranges, 2) << "consumers see the elements that arrived";
  EXPECT_EQ(decoded.is_virtual, 1);
  EXPECT_EQ(decoded.mem_range_info[1].addr, 0x1000u);
  RecordingLog log;
  // The print function writes just a piece of text; the start and end calls around it make that
  // piece one log record.
  STPLog::logStart(&log, "test");
  TracePlugin_print_reloc_info(&decoded.reloc_info, &log);
  STPLog::logEnd(&log, "test");
  ASSERT_EQ(log.records.size(), 1u);
  // rfind with position 0 matches only at the very start, so this is a prefix check.
  EXPECT_EQ(log.records[0].rfind("{text:0000000189abcdef data:", 0), 0u) << log.records[0];
}

// Records with several string or struct arrays, as a peer whose table lacks
// some of them sends them: each array present must land in its own field and
// each one left out must stay empty, whichever are left out. The reference
// is the same record with the left-out arrays sent empty (named count 0 and
// element count 0), compared through the record's whole log text.
using Writer = std::function<void(Body &)>;

// One stretch of a record: the plain fields first, then at most one array. The order of the parts
// is the order on the wire.
struct RecordPart {
  Writer scalars;                // fields that are not an array; may be empty
  u32 count_id = 0;              // the named count of an array, 0: no array
  std::vector<Writer> elements;  // each writes one element field (id 23)
};

// Fields behind the last array.
RecordPart trailing(const Writer &scalars) { return RecordPart{scalars, 0, {}}; }

Writer element_struct(const Writer &fields) {
  // Captures fields by value, because the returned writer lives on after the argument is gone.
  return [fields](Body &b) {
    Body inner;
    fields(inner);
    b.structure(23, inner);
  };
}

// Writes a record with some arrays left out. Bit n of left_out stands for the n-th part that has
// an array: 5 is binary 101 and drops the first and third. With send_left_out_empty those arrays
// are sent with both counts 0 instead, which gives the reference.
Body record_body(const std::vector<RecordPart> &parts, unsigned left_out, bool send_left_out_empty) {
  Body body;
  unsigned array = 0;
  for (const RecordPart &part : parts) {
    if (part.scalars) part.scalars(body);
    // Parts without an array leave the loop before a bit is used, so they do not shift the
    // numbering of the arrays.
    if (part.count_id == 0) continue;
    bool out = (left_out >> array++) & 1;
    if (out && !send_left_out_empty) continue;
    u32 count = out ? 0 : (u32)part.elements.size();
    body.u32f(part.count_id, count).u32f(22, count);
    for (u32 i = 0; i < count; i++) part.elements[i](body);
  }
  // There is no closing zero word here, because decoded_text wraps the record as a struct and ends
  // the outer body itself.
  return body;
}

// Wraps the record in field 1, decodes it and returns the record's log text. Comparing these texts
// covers every field that is printed without naming the fields one by one.
template <typename Record>
std::string decoded_text(const Body &record, void (*decode)(Record *, STPMessage *, const i32 *),
                         void (*print)(const Record *, STPLog *)) {
  Body body;
  body.structure(1, record).end();
  STPMessage *message = received(0, body);
  i32 map[TRACEPLUGIN_FIELD_COUNT];
  for (i32 i = 0; i < TRACEPLUGIN_FIELD_COUNT; i++) map[i] = i;
  u32 saved[2];
  message->binEnterField(saved, 1);
  Record decoded;
  decode(&decoded, message, map);
  message->binLeaveField(saved);
  // Deleted before the record is printed, so the decoded record has to hold its own data.
  delete message;
  RecordingLog log;
  STPLog::logStart(&log, "test");
  print(&decoded, &log);
  STPLog::logEnd(&log, "test");
  return log.records.empty() ? "" : log.records[0];
}

struct ArrayRecordCase {
  const char *name;
  std::vector<RecordPart> parts;
  // Hides the record's type, so that one table can hold cases for different records.
  std::function<std::string(const Body &)> decode;
};

// The element writers are shared by the cases and may be repeated for longer arrays. Most cases
// end in fields behind the last array, to show that looking for an absent array does not lose what
// follows it.
std::vector<ArrayRecordCase> array_record_cases() {
  Writer pv = element_struct([](Body &b) { b.u32f(152, 0x1000).u64f(145, 0x80000000).u32f(143, 4096).u8f(100, 2); });
  Writer task1 = element_struct([](Body &b) { b.u32f(108, 1).u32f(31, 2).str(115, "idle"); });
  Writer task2 = element_struct([](Body &b) { b.u32f(108, 3).str(115, "main"); });
  Writer space = element_struct([](Body &b) { b.u32f(94, 7).str(115, "kernel").u8f(101, 1).u32f(63, 5); });
  Writer exception = element_struct([](Body &b) { b.u64f(5, 0x80000180).u32f(51, 9); });
  Writer osa = element_struct([](Body &b) { b.str(21, "ps").str(159, "1 idle"); });
  Writer reg1 = element_struct([](Body &b) { b.u32f(154, 29).u32f(212, 0x7fff0000); });
  Writer reg2 = element_struct([](Body &b) { b.u32f(154, 31).u32f(212, 0x400123); });
  Writer range = element_struct([](Body &b) { b.u64f(4, 0x400000).u64f(170, 0x1000).str(93, "app.elf"); });
  Writer hidden = element_struct([](Body &b) { b.u64f(171, 0x10).u64f(43, 0x20); });
  Writer event_addr = element_struct([](Body &b) { b.u64f(5, 0x401000); });
  Writer trigger = element_struct([](Body &b) { b.str(115, "Start").str(98, "start").u8f(42, 1).u32f(169, 3); });
  Writer trap = element_struct([](Body &b) { b.str(115, "Reset").u64f(5, 0xbfc00000); });
  // Its string with id 23 has to be read as a named field of the item, not as an element of the
  // array around it.
  Writer item = element_struct([](Body &b) { b.u32f(206, 2).str(115, "Mode").str(23, "mode").u32f(125, 1); });

  std::vector<ArrayRecordCase> cases;
  cases.push_back({"application info",
                   {{[](Body &b) { b.u64f(7, 0x8000).u64f(199, 0x8004); }, 130, {pv}},
                    {nullptr, 136, {task1, task2}},
                    {nullptr, 123, {space}},
                    {nullptr, 128, {exception}},
                    {[](Body &b) { b.u32f(203, 1); }, 132, {osa}},
                    {nullptr, 134, {reg1, reg2}},
                    trailing([](Body &b) { b.u64f(62, 0x80000000); })},
                   [](const Body &r) {
                     return decoded_text<TraceAppInfo>(r, TracePlugin_decode_app_info, TracePlugin_print_app_info);
                   }});
  cases.push_back({"address space",
                   {{[](Body &b) { b.u32f(94, 3).str(115, "app"); }, 131, {range, range}},
                    {nullptr, 129, {hidden}},
                    {nullptr, 127, {event_addr, event_addr}},
                    trailing([](Body &b) { b.u8f(80, 1); })},
                   [](const Body &r) {
                     return decoded_text<AddressSpace>(r, TracePlugin_decode_address_space,
                                                       TracePlugin_print_address_space);
                   }});
  cases.push_back({"trigger capabilities",
                   {{nullptr, 54, {trigger, trigger}},
                    {nullptr, 56, {trap}},
                    trailing([](Body &b) { b.u8f(191, 1).u32f(57, 4).u32f(114, 2); })},
                   [](const Body &r) {
                     return decoded_text<TraceTriggerCaps>(r, TracePlugin_decode_trigger_caps,
                                                           TracePlugin_print_trigger_caps);
                   }});
  // The array's ids 22 and 23 are also the ids of named strings here.
  cases.push_back({"configuration items",
                   {{nullptr, 121, {item}},
                    trailing([](Body &b) { b.str(66, "Trace").str(22, "tree").str(90, "help"); })},
                   [](const Body &r) {
                     return decoded_text<TraceConfigItems>(r, TracePlugin_decode_config_items,
                                                           TracePlugin_print_config_items);
                   }});
  return cases;
}

TEST(TracePluginRecords, ArraysLeftOutStayEmptyAndTheOthersKeepTheirOwnFields) {
  for (const ArrayRecordCase &c : array_record_cases()) {
    unsigned arrays = 0;
    for (const RecordPart &part : c.parts) arrays += part.count_id != 0;
    std::string whole = c.decode(record_body(c.parts, 0, false));
    // Runs through every non-empty choice of arrays: the application info has six, so its masks go
    // from 1 to 63.
    for (unsigned left_out = 1; left_out < (1u << arrays); left_out++) {
      SCOPED_TRACE(std::string(c.name) + ", arrays left out (bit mask) " + std::to_string(left_out));
      std::string expected = c.decode(record_body(c.parts, left_out, true));
      // If the reference equalled the complete record, leaving an array out would not show in the
      // text and the comparison below would prove nothing.
      ASSERT_NE(expected, whole) << "the reference lacks the left-out elements";
      // Created after the reference has been decoded, so it catches only the output of decoding
      // the record with the arrays missing.
      OutputCapture capture;
      EXPECT_EQ(c.decode(record_body(c.parts, left_out, false)), expected);
      EXPECT_EQ(capture.joined(), "") << "nothing is missing that was announced";
    }
  }
}

TEST(TracePluginRecords, ReverseFlagsKeepTheirByteOtherFlagsBecomeOne) {
  Body item;
  // Both flags are sent as 2, so the results tell a kept byte from one turned into 0 or 1.
  item.u8f(100, 2);
  Body info;
  info.u8f(79, 2);
  Body body;
  body.structure(1, item).structure(2, info).end();
  STPMessage *message = received(0, body);
  i32 map[TRACEPLUGIN_FIELD_COUNT];
  for (i32 i = 0; i < TRACEPLUGIN_FIELD_COUNT; i++) map[i] = i;
  u32 saved[2];
  PvMapItem map_item;
  message->binEnterField(saved, 1);
  TracePlugin_decode_pv_map_item(&map_item, message, map);
  // Must run before field 2 is entered: that field lies outside field 1, and saved is used again
  // for it.
  message->binLeaveField(saved);
  TracePluginInfo plugin_info;
  // The plugin info is cleared before it is decoded, so fields the message lacks have a defined
  // value.
  TracePlugin_clear_plugin_info(&plugin_info);
  message->binEnterField(saved, 2);
  TracePlugin_decode_plugin_info(&plugin_info, message, map);
  message->binLeaveField(saved);
  delete message;
  EXPECT_EQ(map_item.is_reverse, 2);
  EXPECT_EQ(plugin_info.has_pcs, 1);
}

}  // namespace
