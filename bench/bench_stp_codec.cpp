// Encode plus decode of a binary STP message holding an array of structs of
// several fields (the shape of a memory-range list), with 10,000 and 100,000
// elements, against memcpy of the same frame bytes; and the larger message
// against the smaller one, which shows whether field lookup stays linear.
#include <benchmark/benchmark.h>
#include <string.h>

#include <map>
#include <vector>

#include "stp_binary_codec.h"
#include "stp_message.h"

namespace {

// Field ids of one element, as a generated protocol would number them.
const u32 kAddr = 4, kSize = 170, kFlags = 63, kFileOffset = 59, kFileOffset64 = 60, kHostExec = 93, kNum = 121;

void encode_decode(u32 elements) {
  STPMessage *message = STPMessage::create(1, 2, STP_MSG_BINARY, 0, 0, STP_FLAG_NO_RESPONSE, 0, 1);
  message->binPutU32(kNum, elements);
  message->binPutU32(STP_ARRAY_COUNT_ID, elements);
  for (u32 i = 0; i < elements; i++) {
    u32 mark;
    message->binBeginStruct(STP_ARRAY_ELEMENT_ID, &mark);
    message->binPutU64(kAddr, 0x80000000u + i * 0x1000u, 0);
    message->binPutU64(kSize, 0x1000, 0);
    message->binPutU32(kFlags, i & 7);
    message->binPutU32(kFileOffset, i * 0x1000u);
    message->binPutU64(kFileOffset64, i * 0x1000u, 0);
    message->binPutString(kHostExec, "app.elf");
    message->binEndStruct(&mark);
  }
  message->setSequence(2);
  u32 header, body;
  const u8 *frame = message->frameBytes(&header, &body);
  STPMessage *received = STPMessage::fromBytesForReading(frame, header, body);
  delete message;

  u64 sum = received->binGetU32(kNum);
  u32 next;
  u32 count = received->binGetElementCount(&next);
  for (u32 i = 0; i < count; i++) {
    u32 saved[2];
    received->binEnterElement(saved, &next);
    sum += received->binGetU64(kAddr) + received->binGetU64(kSize) + received->binGetU32(kFlags) +
           received->binGetU32(kFileOffset) + received->binGetU64(kFileOffset64);
    const char *name = received->binGetStringRef(kHostExec);
    sum += name != nullptr ? (u8)name[0] : 0;
    received->binLeaveField(saved);
  }
  benchmark::DoNotOptimize(sum);
  delete received;
}

// The frame size of a message of that many elements.
u32 frame_bytes(u32 elements) {
  static std::map<u32, u32> sizes;
  auto known = sizes.find(elements);
  if (known != sizes.end()) return known->second;
  STPMessage *message = STPMessage::create(1, 2, STP_MSG_BINARY, 0, 0, 0, 0, 1);
  message->binPutU32(kNum, elements);
  message->binPutU32(STP_ARRAY_COUNT_ID, elements);
  for (u32 i = 0; i < elements; i++) {
    u32 mark;
    message->binBeginStruct(STP_ARRAY_ELEMENT_ID, &mark);
    message->binPutU64(kAddr, 0, 0);
    message->binPutU64(kSize, 0, 0);
    message->binPutU32(kFlags, 0);
    message->binPutU32(kFileOffset, 0);
    message->binPutU64(kFileOffset64, 0, 0);
    message->binPutString(kHostExec, "app.elf");
    message->binEndStruct(&mark);
  }
  message->setSequence(2);
  u32 bytes = message->headerSize() + message->bodySize();
  delete message;
  sizes[elements] = bytes;
  return bytes;
}

void codec_ours(benchmark::State &state) {
  u32 elements = (u32)state.range(0);
  for (auto _ : state) encode_decode(elements);
  state.SetBytesProcessed((int64_t)(state.iterations() * frame_bytes(elements)));
}

// One copy of the frame's bytes.
void codec_memcpy(benchmark::State &state) {
  u32 bytes = frame_bytes((u32)state.range(0));
  std::vector<u8> source(bytes, 0x5A), target(bytes);
  for (auto _ : state) {
    memcpy(target.data(), source.data(), bytes);
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed((int64_t)(state.iterations() * bytes));
}

}  // namespace

BENCHMARK(codec_ours)->Arg(10000)->Name("stp encode+decode 10k structs|ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(codec_memcpy)->Arg(10000)->Name("stp encode+decode 10k structs|memcpy")->Unit(benchmark::kMicrosecond);
BENCHMARK(codec_ours)->Arg(100000)->Name("stp encode+decode 100k structs|ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(codec_memcpy)->Arg(100000)->Name("stp encode+decode 100k structs|memcpy")->Unit(benchmark::kMicrosecond);
// The 100k message against the 10k one: at most 11 when lookup is linear.
BENCHMARK(codec_ours)->Arg(100000)->Name("stp encode+decode 100k vs 10k|ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(codec_ours)->Arg(10000)->Name("stp encode+decode 100k vs 10k|10k")->Unit(benchmark::kMicrosecond);
