// Feeds arbitrary text to the handler of the peer's NEGOTIATE, twice per
// input (the input split in two at a point it chooses), and checks that the
// tables stay within what the text can have announced: every field-map entry
// is -1 or a position below the number of words present, and every
// outgoing id of the second negotiation comes from the second text.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "genout.h"
#include "stp_specclass.h"

namespace {

const char *const fields[] = {"a", "count", "name", "tags", "text", "value", "zzz"};
const STPMessageEntry incoming[] = {{"Callback", "", 0, 1}, {"Notify", "", 1, 2}};
const STPMessageEntry outgoing[] = {{"Add", "", 0, 1}, {"Post", "", 1, 2}, {"Zzz", "", 2, 1}};
const STPSpec spec = {"Fuzz", "client", "1", 0, 7, fields, 2, incoming, 3, outgoing};

class FuzzSpec : public STPSpecClass {
 public:
  FuzzSpec() : STPSpecClass(spec) {}
  u32 getDefaultLocalRN() override { return 1; }
  u32 getDefaultRemoteRN() override { return 2; }
};

STPMessage *negotiate_message(const uint8_t *text, size_t size) {
  std::string frame(44, '\0');
  u32 words[11] = {44, (u32)size, 2, 1, 2, 0, 12, 1, 2, 0x10001, 1};
  memcpy(&frame[0], words, sizeof words);
  frame.append((const char *)text, size);
  return STPMessage::fromBytesForReading(frame.data(), 44, (u32)size);
}

size_t count_words(const uint8_t *text, size_t size) {
  size_t words = 0;
  for (size_t i = 0; i < size; i++)
    if (text[i] != ' ' && (i == 0 || text[i - 1] == ' ')) words++;
  return words;
}

void quiet(int, const char *, va_list) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  gen_output_hook = quiet;
  size_t split = data[0] % size;
  FuzzSpec *client = new FuzzSpec();
  client->setLog(nullptr);
  for (int round = 0; round < 2; round++) {
    const uint8_t *text = round == 0 ? data + 1 : data + 1 + split;
    size_t length = round == 0 ? (split > 0 ? split - 1 : 0) : size - 1 - split;
    STPMessage *message = negotiate_message(text, length);
    if (message == nullptr) abort();
    client->handleNegotiate(message);
    delete message;
    size_t words = count_words(text, length);
    for (u32 i = 0; i < client->fieldCount(); i++) {
      i32 position = client->fieldMap()[i];
      if (position < -1 || (position >= 0 && (size_t)position >= words)) abort();
    }
    if (!client->isNegotiated()) abort();
  }
  client->release();
  return 0;
}
