/*
 * Turns the words of a chunk into packet addresses and keeps what the decode was given in a static
 * record. Decoders are created through create_fake, so a test steers and inspects them through
 * static members rather than an object. Those values outlast a decoder and stay until they are set
 * again.
 */
#include "fake_decoder.h"

#include <string.h>

#include <algorithm>

#include "gen_alloc.h"
#include "stp_transport.h"
#include "trace_decoder_registry.h"
#include "trace_plugin_stp.h"

u32 FakeDecoder::packets_per_decode = 16;
FakeDecodeRecord FakeDecoder::record;
u32 FakeDecoder::stop_reason = 0;
u32 FakeDecoder::words_unread = 0;

void FakeDecoder::decode(DecodeArgs *args, DecodeResult *result) {
  u32 words = args->raw_size / 8;
  u32 stamps = args->timestamps_size / 8;
  // With 10 words and words_unread 4, a stop leaves 6 to read; the min keeps a larger words_unread
  // from wrapping the unsigned difference.
  u32 wanted = stop_reason == 0 ? words : words - std::min(words_unread, words);
  u32 read = 0;
  for (u32 readable = 0; read < wanted; read++) {
    // Asks the frame again only once the words it last granted are used up, and ends when it
    // grants no more.
    if (read == readable && (readable = readablePackets(read + 1)) <= read) break;
  }
  record.decodes++;
  record.raw_size = args->raw_size;
  record.timestamps_size = args->timestamps_size;
  record.first_word = 0;
  record.first_timestamp = 0;
  if (read > 0) memcpy(&record.first_word, args->raw_data, 8);
  if (stamps > 0 && read > 0) memcpy(&record.first_timestamp, args->timestamps, 8);
  record.words_read = read;
  record.words_digest = fake_words_digest((const u64 *)args->raw_data, read);
  record.had_start_cookie = args->start_cookie != NULL;
  record.last_chunk = args->last_chunk;
  record.message_depth = STPTransport::messageDepth();
  // With 3 words read and 16 packets, packets 3 to 15 carry their index as address and timestamp
  // 0.
  for (u32 i = 0; i < packets_per_decode; i++) {
    u64 word = i, stamp = 0;
    if (i < read) memcpy(&word, args->raw_data + 8 * (size_t)i, 8);
    if (i < stamps && i < read) memcpy(&stamp, args->timestamps + i, 8);
    addInstructionPacket(word, 0, 4, 0, 1, stamp, 0);
  }
  if (stop_reason != 0) {
    result->stop_reason = stop_reason;
    result->end_offset = words_unread;
  }
  endChunk(result);
}

u64 fake_words_digest(const u64 *words, size_t count) {
  u64 digest = 0;
  // Multiplying after each XOR makes the result depend on the order; leading zero words leave it
  // 0.
  for (size_t i = 0; i < count; i++) digest = (digest ^ words[i]) * 0x100000001B3ull;
  return digest;
}

namespace {

TracePlugin *create_fake(TraceFrameSink *sink, const TraceInitData *init) { return new FakeDecoder(sink, init); }

}  // namespace

void fake_decoder_register(u32 arch) { TracePlugin_RegisterDecoder(arch, create_fake); }

u32 initialize_service(TracePluginSTP *service, u32 arch) {
  TraceInitData init = TraceInitData();
  init.arch = arch;
  u32 version = 7, count = 0, result = 9;
  char *name = NULL;
  char **symbols = NULL;
  service->Initialize(&init, &version, &name, &count, &symbols, &result);
  gen_free_hook(name);
  gen_free_hook(symbols);
  return result;
}
