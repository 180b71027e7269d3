// The parsers of outside input in the repetition doubling table (see
// doubling_table.h): each parses one input the way the program meets it,
// inside the frames its grammar nests a repetition in.
#include <benchmark/benchmark.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "attr_memfiles.h"
#include "doubling_table.h"
#include "fake_decoder.h"
#include "gen_alloc.h"
#include "gen_atatfile.h"
#include "genout.h"
#include "json_parse.h"
#include "json_rpc.h"
#include "json_write.h"
#include "servicerouter_instance.h"
#include "stp_dispatch.h"
#include "stp_specclass.h"
#include "stp_transport.h"
#include "tcs_entity.h"
#include "trace_plugin_descriptions.h"
#include "trace_plugin_stp.h"
#include "trace_task_info.h"
#include "ut_attrclient.h"
#include "ut_attrfile.h"
#include "whiteboard_protocol.h"
#include "xswitch.h"
#include "xswitch_files.h"

namespace {

// Messages are formatted and dropped: the program's writers format every
// message, so one that grows with the input costs here what it costs there.
void quiet(int, const char *format, va_list args) { benchmark::DoNotOptimize(gen_vformat(NULL, NULL, format, args)); }

// A condition that fails nested deep inside, for a macro that many "%if"
// lines use.
const std::string kDeepFailure = "%define A " + std::string(190, '(') + "@";

// A directory of its own for the parsers that read files; what it holds is
// removed at exit.
class Scratch {
 public:
  // mkdtemp overwrites the six X's in place, so the pattern has to be a writable array. Without a
  // directory no file parser could run, hence the abort.
  Scratch() {
    char pattern[] = "/tmp/qzt_doublingXXXXXX";
    if (mkdtemp(pattern) == nullptr) abort();
    dir_ = pattern;
  }
  // rmdir takes only empty directories, so the files go first, then the subdirectories newest
  // first: config/trace/plugins, config/trace, config, and the scratch directory last.
  ~Scratch() {
    for (const std::string &path : files_) unlink(path.c_str());
    for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) rmdir(it->c_str());
    rmdir(dir_.c_str());
  }
  std::string path(const std::string &name) const { return dir_ + "/" + name; }
  // Makes one level, so a parent has to be asked for before its child. A directory that mkdir did
  // not create is still returned as a path but is not recorded for removal.
  std::string dir(const std::string &name) {
    std::string at = path(name);
    if (mkdir(at.c_str(), 0700) == 0) dirs_.push_back(at);
    return at;
  }
  // Truncates what the path held, so a parser can reuse one path for every input. The file is
  // closed, and so flushed, before a parser opens it. The path is recorded once however often it
  // is rewritten, and it need not lie inside the scratch directory: read_router_instance passes
  // one from elsewhere.
  void write(const std::string &at, const std::string &text) {
    FILE *file = fopen(at.c_str(), "wb");
    if (file == nullptr || fwrite(text.data(), 1, text.size(), file) != text.size()) abort();
    fclose(file);
    if (std::find(files_.begin(), files_.end(), at) == files_.end()) files_.push_back(at);
  }

 private:
  std::string dir_;
  // In order of creation, parents before children; the destructor relies on this when it walks the
  // list backwards.
  std::vector<std::string> dirs_;
  std::vector<std::string> files_;
};

// Made at the first use and destroyed at program exit, which is when the files and directories are
// removed.
Scratch &scratch() {
  static Scratch instance;
  return instance;
}

// A received message of the type and id carrying the body as it came.
STPMessage *received(u32 type, i32 id, const std::string &body) {
  // Eleven u32 words are the 44 header bytes that the first word and the call below both state.
  // The second word is the body's length, so a 10-byte input makes a frame of 54 bytes.
  u32 words[11] = {44, (u32)body.size(), 2, 1, 2, 0, type, (u32)id, 2, 0x10001, 1};
  std::string frame((const char *)words, sizeof words);
  frame += body;
  return STPMessage::fromBytesForReading(frame.data(), 44, (u32)body.size());
}

// ---------------------------------------------------------------- JSON

void parse_json(const std::string &input) {
  // The input is passed as a C string, so a NUL byte inside it would end the text there. The tree
  // is freed within the measured call.
  UTString error;
  JsFree(JsParse(input.c_str(), error));
}

// Answers with a tree of its own, made by writing the parameters out and parsing that text again.
// A dispatched request therefore also pays for the writer and a second parse of its parameters.
JsNode *echo(JsNode *params) {
  UTCharBuffer text;
  JsWrite(&text, params);
  UTString error;
  return JsParse(text.text(), error);
}

void dispatch_json_rpc(const std::string &input) {
  // The comma expression runs once, at the first call: the server is created, then the method
  // registered. Later calls dispatch to the same server.
  static bool ready = (JrServerCreate(), JrRegisterMethod("echo", echo), true);
  benchmark::DoNotOptimize(ready);
  benchmark::DoNotOptimize(JrDispatch(input.c_str()));
}

// ---------------------------------------------------------------- STP

const char *const kFields[] = {"count", "text", "value"};
const STPMessageEntry kIncoming[] = {{"Call", "", 0, 0x5}, {"Note", "", 1, 0x12}};
const STPMessageEntry kOutgoing[] = {{"Add", "", 0, 1}};
// The 3, 2 and 1 are the lengths of the arrays that follow them and have to change with those
// arrays. The negotiation rows of kParsers spell out the same name, role, version and field names,
// so an edit here needs the same edit there.
const STPSpec kSpec = {"Bench", "client", "1", 0, 3, kFields, 2, kIncoming, 1, kOutgoing};

class BenchSpec : public STPSpecClass {
 public:
  BenchSpec() : STPSpecClass(kSpec) {}
  u32 getDefaultLocalRN() override { return 1; }
  u32 getDefaultRemoteRN() override { return 2; }
};

// Accepts each message without looking at it, so that read_frames measures the transport and not a
// handler.
class Discard : public ResponseListener {
 public:
  bool handleMessage(STPMessage *, bool) override { return true; }
  const char *groupName() override { return "bench"; }
  const char *messageName(STPMessage *) override { return nullptr; }
};

// The byte stream of a connection, written in pieces as a peer sends it.
void read_frames(const std::string &input) {
  // Stays installed after the return, as in the other parsers that set it; none of them puts the
  // former hook back.
  gen_output_hook = quiet;
  int fds[2];
  // One thread plays both the peer and the reader, so neither end may block: a write to a full
  // socket or a read from an empty one would wait for ever.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) abort();
  STPTransport *transport = new STPTransport(64);
  transport->bindFD(fds[0], nullptr);
  Discard listener;
  transport->addListener(0, 0, &listener, 15);
  transport->addListener(0, 0, &listener, 14);
  // A transport that stops reading leaves the rest unsent.
  int stalls = 0;
  // Each turn offers at most 65536 bytes and then lets the transport read, which makes room for
  // the next piece. A short write advances by what was taken: 150000 bytes go as 65536, 65536 and
  // 18928 when the socket takes each piece whole.
  for (size_t at = 0; at < input.size() && transport->isConnected() && stalls < 100;) {
    ssize_t sent = write(fds[1], input.data() + at, std::min<size_t>(input.size() - at, 65536));
    if (sent > 0) at += (size_t)sent;
    // Counts failed writes in a row; one that sends something resets it, so the loop gives up
    // after 100 turns without progress.
    stalls = sent > 0 ? 0 : stalls + 1;
    transport->handleRead(nullptr);
  }
  // The rest still in the socket is read to its end, so that the cost is
  // that of the whole input.
  close(fds[1]);
  while (transport->isConnected()) transport->handleRead(nullptr);
  // The listener is a local of this function, so the transport has to let go of it before the
  // return.
  transport->removeListener(&listener);
  transport->release();
}

void negotiate(const std::string &input) {
  gen_output_hook = quiet;
  // A new client for each input, so that what one negotiation set up does not carry over into the
  // next measurement.
  BenchSpec *client = new BenchSpec();
  client->setLog(nullptr);
  STPMessage *message = received(12, 1, input);
  client->handleNegotiate(message);
  delete message;
  client->release();
}

// Takes what the state manager's messages carry and reads nothing more: the
// cost is the generated readers'.
class WhiteBoardReader : public WhiteBoard_client_Impl {
 public:
  void SetBoolValue(BoolInfo *) override {}
  void SetInt32Value(Int32Info *) override {}
  void SetStringValue(StringInfo *) override {}
  void SetStringListValue(StringListInfo *) override {}
  void DeleteEvent(const char *, const char *, u32) override {}
  void Changes(BoolInfoArray *, Int32InfoArray *, StringInfoArray *, StringListInfoArray *) override {}
};

// The state manager's messages to its client: the ascii codec under the
// readers the protocol generates.
void read_whiteboard_changes(const std::string &input) {
  gen_output_hook = quiet;
  STPTransport *transport = new STPTransport(32768);
  WhiteBoardReader *client = new WhiteBoardReader();
  client->attach(transport, 1, 2, 0);
  client->negotiateIdentity();
  // The same body is offered under each id from 0 to 5, so the cost of an input is the sum over
  // six messages, including those whose fields it does not match.
  for (i32 id = 0; id < 6; id++) {
    STPMessage *message = received(STP_MSG_ASCII, id, input);
    if (message != nullptr) client->handleAsciiMessage(message, nullptr, id);
    delete message;
  }
  client->markDown();
  client->release();
  transport->release();
}

// The trace server's messages to the plugin: the binary codec under the
// readers the protocol generates, for every message with arrays or texts.
void read_trace_plugin_messages(const std::string &input) {
  gen_output_hook = quiet;
  // The number has to equal init.arch below, which is how Initialize is told which decoder to use.
  fake_decoder_register(37);
  STPTransport *transport = new STPTransport(32768);
  TracePluginSTP *service = new TracePluginSTP(transport, 1, 2);
  service->negotiateIdentity();
  TraceInitData init = TraceInitData();
  init.arch = 37;
  u32 version = 0, count = 0, result = 0;
  char *name = nullptr;
  char **symbols = nullptr;
  // Called directly, ahead of the messages, so that they meet a service already initialized with
  // the fake decoder.
  service->Initialize(&init, &version, &name, &count, &symbols, &result);
  gen_free_hook(name);
  for (i32 id = 0; id < 4; id++) {
    STPMessage *message = received(STP_MSG_BINARY, id, input);
    // Each id gets an empty reply, so that what one handler writes does not add to the size of the
    // next one's.
    STPMessage *reply = STPMessage::create(1, 2, STP_MSG_REPLY, STP_ID_BY_NAME, 2, 0, 0x10001, 1);
    if (message != nullptr) service->handleBinaryMessage(message, reply, id);
    delete reply;
    delete message;
  }
  service->markDown();
  service->release();
  transport->release();
}

// ---------------------------------------------------------------- files

void parse_attribute_file(const std::string &input) {
  gen_output_hook = quiet;
  // The input is added under the name that parseFile asks for below, through this object's client,
  // so nothing is written to the scratch directory.
  MemFiles files;
  files.add("f0.udb", input);
  AttrClient *client = files.client();
  {
    // The inner block ends the file's life before the client it was given is deleted.
    AttrFile file("bench", client, 0);
    benchmark::DoNotOptimize(file.parseFile("f0.udb"));
  }
  delete client;
}

void read_plugin_description(const std::string &input) {
  gen_output_hook = quiet;
  // The three directories are made once, outermost first, because dir() makes a single level.
  // After that each input only rewrites bench.udb.
  static std::string config = scratch().dir("config");
  static std::string trace = scratch().dir("config/trace");
  static std::string plugins = scratch().dir("config/trace/plugins");
  scratch().write(plugins + "/bench.udb", input);
  scanTracePluginDir(config.c_str(), config.c_str());
}

void read_router_instance(const std::string &input) {
  gen_output_hook = quiet;
  // The path is derived from the same name that findPort is given below, so that the lookup meets
  // the file just written. Both strings are computed once and kept for the life of the process.
  static char *identity = ServiceRouterInstance::identity("qzt-doubling-bench", nullptr, nullptr, 1);
  static char *path = ServiceRouterInstance::filePath(identity);
  scratch().write(path, input);
  benchmark::DoNotOptimize(ServiceRouterInstance::findPort("qzt-doubling-bench", nullptr, nullptr));
}

void expand_response_file(const std::string &input) {
  gen_output_hook = quiet;
  static std::string path = scratch().path("args");
  // Static and not const, because argv below needs a writable char pointer into it.
  static std::string argument = "@@" + path;
  scratch().write(path, input);
  char *argv[] = {(char *)"program", &argument[0], nullptr};
  int argc = 0;
  char **expanded = gen_expand_atatfiles(argv, 2, &argc);
  // The expansion may hand back the very array it was given, which lives on the stack and must not
  // be freed; only a new array goes to the free hook.
  if (expanded != argv) gen_free_hook(expanded);
}

void read_switch_file(const std::string &input) {
  gen_output_hook = quiet;
  static std::string path = scratch().path("bench.xsw");
  scratch().write(path, input);
  xswitch_read_file(path.c_str());
}

void read_groups_file(const std::string &input) {
  gen_output_hook = quiet;
  static std::string path = scratch().path("xswitch_groups.udb");
  scratch().write(path, input);
  xswitch_read_groups_file(path.c_str(), "bench");
}

void parse_entity_list(const std::string &input) {
  gen_output_hook = quiet;
  TCS_ENTITY_LIST list;
  tcs_entity_list_parse(input.c_str(), &list);
}

void read_task_info(const std::string &input) {
  gen_output_hook = quiet;
  // Each input is read in both byte orders, from its first byte and into a new TraceAppInfo. The
  // count bytes ff ff ff 7f are thus tried as 0x7fffffff little-endian and as 0xffffff7f
  // big-endian.
  for (bool big_endian : {false, true}) {
    TaskInfoBytesInput in((const u8 *)input.data(), input.size());
    TraceAppInfo app;
    benchmark::DoNotOptimize(readTaskInfoFile(&app, &in, big_endian, 1005));
  }
}

// ---------------------------------------------------------------- the table

// A count word far above what follows, little-endian.
const std::string kHugeCount("\xff\xff\xff\x7f", 4);

// A frame's first two strings go before and after the repetition: "[" and "]" put it inside a JSON
// array, two empty strings at the top level. Frames with a count such as 0x7fffffff announce far
// more elements than follow, which shows whether a parser's cost follows the count or the bytes.
// Strings holding zero bytes are built with an explicit length, since they would otherwise end at
// the first zero.
const DoublingParser kParsers[] = {
    {"json", "fuzz_json_parse", {{"", ""}, {"[", "]"}, {"{\"k\":", "}"}, {"\"", "\""}}, parse_json},
    {"json_rpc", "fuzz_json_rpc",
     {{"{\"jsonrpc\":\"2.0\",\"method\":\"echo\",\"id\":1,\"params\":", "}"}, {"", ""}}, dispatch_json_rpc},
    {"stp_frames", "fuzz_frame_reader",
     {{"", ""}, {std::string("\x2c\0\0\0", 4) + kHugeCount + std::string("\2\0\0\0\1\0\0\0", 8), ""}},
     read_frames},
    {"stp_negotiation", "fuzz_negotiation",
     {{"", ""},
      {"name:Bench role:client vstamp:1 tags:(0x3 )[ count text value ] msgs:(0x7fffffff )[ { id:0x0 ", ""},
      {"name:Bench role:client vstamp:1 tags:(0x3 )[ count text value ] msgs:(0x7fffffff )[ ", ""}},
     negotiate},
    {"stp_ascii", "fuzz_whiteboard_messages",
     {{"", ""},
      {"string_info_array:{ _count:0x7fffffff _info:(0x7fffffff )[ { _group:", ""},
      {"string_info_array:{ _count:0x7fffffff _info:(0x7fffffff )[ ", ""}},
     read_whiteboard_changes},
    {"stp_binary", "fuzz_trace_plugin_messages", {{"", ""}, {kHugeCount + kHugeCount, ""}},
     read_trace_plugin_messages},
    {"attribute_file", "fuzz_attr_parse",
     {{"", ""},
      {"v = \"", "\"\n"},
      {"%define M ", "\nv = \"${M}\" ${M}\n"},
      {"%if ", "\n%endif\n"},
      {"b {", "}"},
      {kDeepFailure, "\n", "\n%if A\n%endif"}},
     parse_attribute_file},
    {"plugin_description", "fuzz_attr_parse", {{"TraceArchitectureDescription = 1\n", ""}}, read_plugin_description},
    {"router_instance", "fuzz_attr_parse", {{"Port = 1\n", ""}}, read_router_instance},
    {"response_file", "fuzz_response_file", {{"", ""}}, expand_response_file},
    {"switch_file", "fuzz_xswitch", {{"", ""}}, read_switch_file},
    {"switch_groups", "fuzz_xswitch_groups",
     {{"", ""},
      {"groups {\n g { names = { ", " } }\n}\nswitches {\n IntVal { groups = { \"g\" }\n value = 1 }\n}\n"},
      {kDeepFailure, "\n", "\n%if A\n%endif"}},
     read_groups_file},
    {"entity_list", "fuzz_entity_list", {{"", ""}, {"{Thr:0x1 [full] ", "}"}}, parse_entity_list},
    {"task_info", "fuzz_task_info", {{"", ""}, {kHugeCount + kHugeCount, ""}}, read_task_info},
};

// The initializer does the work, at static initialization and so before main. It has to stay below
// kParsers: variables of one file are initialized in the order they are defined, and the table
// must be filled before it is walked.
[[maybe_unused]] const bool registered = [] {
  for (const DoublingParser &parser : kParsers) register_doubling_parser(parser);
  return true;
}();

}  // namespace
