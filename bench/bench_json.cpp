// Parsing and writing a decoder state cookie, against RapidJSON on the same
// text and tree.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <stdio.h>

#include <string>

#include "json_parse.h"
#include "json_write.h"

namespace {

// About 50 members: scalar state, per-thread-context state, and three
// queues of 100 integers each.
JsNode *make_cookie() {
  // The tree comes to 52 members: 13 scalars, 12 for each of three contexts, and the three queues.
  // The caller frees it through the cookie alone.
  JsNode *cookie = JsNewObject();
  JsObjectAddInt32(cookie, "TraceWordIndex", 123456);
  JsObjectAddInt32(cookie, "tfId", 17);
  JsObjectAddUInt64(cookie, "stall_cycle_count", 0);
  JsObjectAddBool(cookie, "skip_stall_proc", 0);
  JsObjectAddUInt64(cookie, "cycle_count", 0x12345678ABCDULL);
  JsObjectAddUInt64(cookie, "start_offset", 2097152);
  JsObjectAddBool(cookie, "added_inst", 1);
  // This is 18446744073709551600, beyond the signed 64-bit range, so it must be added as unsigned.
  JsObjectAddUInt64(cookie, "last_tw_added", 0xFFFFFFFFFFFFFFF0ULL);
  JsObjectAddUInt8(cookie, "pending_loads", 2);
  JsObjectAddInt32(cookie, "mode", 3);
  // As a 64-bit integer this is 4294967295, not -1.
  JsObjectAddInt64(cookie, "last_tid_write_address_value", 0xFFFFFFFF);
  JsObjectAddInt64(cookie, "curr_tid", 42);
  JsObjectAddInt64(cookie, "curr_aid", 0);
  for (int tc = 0; tc < 3; tc++) {
    // The context is part of the key, as in "tc0.curr_pc"; the members stay flat in the cookie
    // rather than in nested objects.
    std::string prefix = "tc" + std::to_string(tc) + ".";
    // The addresses have their top bit set, so as signed 32-bit numbers they are written negative:
    // context 0 gives -2147479552 and context 1 gives -2147479548.
    JsObjectAddInt32(cookie, (prefix + "curr_pc").c_str(), (i32)(0x80001000u + 4u * (u32)tc));
    JsObjectAddBool(cookie, (prefix + "is_in_sync").c_str(), 1);
    JsObjectAddBool(cookie, (prefix + "branch_likely").c_str(), 0);
    JsObjectAddInt64(cookie, (prefix + "branch_target_addr").c_str(), -2147479552LL);
    JsObjectAddInt32(cookie, (prefix + "last_branch_inst_addr").c_str(), (i32)0x8000FFFCu);
    JsObjectAddBool(cookie, (prefix + "tracking_da_load").c_str(), 0);
    JsObjectAddInt32(cookie, (prefix + "last_da_load").c_str(), 0x1000);
    JsObjectAddBool(cookie, (prefix + "tracking_sp").c_str(), 1);
    JsObjectAddInt32(cookie, (prefix + "last_sp").c_str(), 0x7FFFEFF0);
    JsObjectAddBool(cookie, (prefix + "in_delay_slot").c_str(), 0);
    JsObjectAddBool(cookie, (prefix + "interrupt_mode").c_str(), 0);
    JsObjectAddBool(cookie, (prefix + "debug_mode").c_str(), 0);
  }
  for (const char *name : {"tf_queue.val", "tf_queue.bits", "tf_queue.original_trace_word"}) {
    JsNode *queue = JsNewArray();
    // The product is reduced modulo 2^32 and then shifted down by 2^30, giving scattered numbers
    // of both signs: the first is -1073741824, the second 1580693937. The largest product stays
    // well within 64 bits.
    for (i64 i = 0; i < 100; i++) JsArrayAppend(queue, JsNewInt64(i * 0x9E3779B1LL % 0x100000000LL - 0x40000000LL));
    JsObjectAdd(cookie, name, queue);
  }
  return cookie;
}

// Both parsers read this text, which comes from our own writer, so a change in how it writes also
// changes the input of the parse cases.
std::string cookie_text() {
  JsNode *cookie = make_cookie();
  UTCharBuffer text;
  JsWrite(&text, cookie);
  JsFree(cookie);
  return text.text();
}

void BM_ParseOurs(benchmark::State &state) {
  std::string text = cookie_text();
  for (auto _ : state) {
    // The error string and the tree are new on each pass, and freeing the tree is part of the
    // timed work. The RapidJSON case matches this, since its document is destroyed at the end of
    // each pass.
    UTString error;
    JsNode *cookie = JsParse(text.c_str(), error);
    benchmark::DoNotOptimize(cookie);
    JsFree(cookie);
  }
  state.SetBytesProcessed((int64_t)(state.iterations() * text.size()));
}

void BM_ParseRapidJson(benchmark::State &state) {
  std::string text = cookie_text();
  for (auto _ : state) {
    rapidjson::Document cookie;
    cookie.Parse(text.c_str());
    benchmark::DoNotOptimize(cookie.HasParseError());
  }
  state.SetBytesProcessed((int64_t)(state.iterations() * text.size()));
}

void BM_WriteOurs(benchmark::State &state) {
  JsNode *cookie = make_cookie();
  for (auto _ : state) {
    // The tree is built once outside the loop, but the buffer starts empty on each pass, so its
    // growth is timed along with the writing. The RapidJSON writer case does the same.
    UTCharBuffer text;
    JsWrite(&text, cookie);
    benchmark::DoNotOptimize(text.text());
  }
  JsFree(cookie);
}

void BM_WriteRapidJson(benchmark::State &state) {
  rapidjson::Document cookie;
  // The temporary text lasts until the end of this statement, and Parse copies the strings it
  // keeps, so the document does not depend on it afterwards.
  cookie.Parse(cookie_text().c_str());
  for (auto _ : state) {
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> writer(text);
    cookie.Accept(writer);
    benchmark::DoNotOptimize(text.GetString());
  }
}

// An object of count keys that share their length and their first and last
// eight bytes, as the numbered members of a large cookie do.
std::string many_keys_text(int count) {
  std::string text = "{";
  char key[64];
  for (int i = 0; i < count; i++) {
    // Seven padded digits keep each key at 24 characters, with "tf_cache" in front and ".inscomp"
    // behind, so only the middle tells keys apart. The longest piece for 100,000 keys is 33
    // characters, well inside the buffer.
    snprintf(key, sizeof key, "%s\"tf_cache.%07d.inscomp\":%d", i == 0 ? "" : ",", i, i);
    text += key;
  }
  return text + "}";
}

// Parsing must stay linear in the number of keys: the 100,000-key object
// against ten times the cost of the 10,000-key one (a ratio near 1 is
// linear) and against RapidJSON on the same text.
void BM_ParseManyKeys(benchmark::State &state) {
  std::string text = many_keys_text((int)state.range(0));
  for (auto _ : state) {
    UTString error;
    JsNode *object = JsParse(text.c_str(), error);
    benchmark::DoNotOptimize(object);
    JsFree(object);
  }
}

void BM_ParseManyKeysTenfold(benchmark::State &state) {
  std::string text = many_keys_text((int)state.range(0));
  for (auto _ : state) {
    // Ten parses of 10,000 keys handle as many keys as one parse of 100,000, so the two times can
    // be compared directly. Each tree is freed before the next parse, so no more than one is held
    // at a time.
    for (int i = 0; i < 10; i++) {
      UTString error;
      JsNode *object = JsParse(text.c_str(), error);
      benchmark::DoNotOptimize(object);
      JsFree(object);
    }
  }
}

void BM_ParseManyKeysRapidJson(benchmark::State &state) {
  std::string text = many_keys_text((int)state.range(0));
  for (auto _ : state) {
    rapidjson::Document object;
    object.Parse(text.c_str());
    benchmark::DoNotOptimize(object.HasParseError());
  }
}

}  // namespace

// Arg supplies the key count that the case reads through range(0); the tenfold case takes 10000
// because it repeats the parse itself.
BENCHMARK(BM_ParseManyKeys)->Name("json parse 100000 keys|ours")->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseManyKeysTenfold)
    ->Name("json parse 100000 keys|10x 10000 keys")
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseManyKeysRapidJson)
    ->Name("json parse 100000 keys|rapidjson")
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseOurs)->Name("json parse cookie|ours");
BENCHMARK(BM_ParseRapidJson)->Name("json parse cookie|rapidjson");
BENCHMARK(BM_WriteOurs)->Name("json write cookie|ours");
BENCHMARK(BM_WriteRapidJson)->Name("json write cookie|rapidjson");
