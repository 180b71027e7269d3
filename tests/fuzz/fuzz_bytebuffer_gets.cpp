// The byte buffer's reads over any bytes: the first byte says how many of
// the following ones are a script of reads, the rest is the data read.
// Reads past the data must stay inside the storage.
#include <string.h>

#include "fuzz_input.h"
#include "gen_alloc.h"
#include "ut_bytebuffer.h"

namespace {

// The top bit of op picks the borrowed string or the owned copy. Only the copy is freed here. The
// strict comparison leaves room for the terminator, so the text and its NUL both fit in the
// capacity.
void read_string(UTByteBuffer &buffer, u8 op) {
  if (op & 0x80) {
    const char *text = buffer.getStringRef();
    if (text != NULL) fuzz_require(strlen(text) < buffer.capacity(), "string inside the storage");
    return;
  }
  gen_free_hook(buffer.getStringCopy());
}

// Bits 4 and 5 of op pick the element size, bits 6 and 7 the count: 0xB5 reads 3 elements of 8
// bytes. The largest request, 4 elements of 8 bytes, fits easily in the 128-byte local array.
void read_arrays(UTByteBuffer &buffer, u8 op) {
  static const u32 kSizes[] = {1, 2, 4, 8};
  u32 size = kSizes[(op >> 4) & 3];
  u64 elements[16];
  buffer.getArray(elements, (op >> 6) + 1, size);
  u32 count = 0;
  void *array = buffer.getCountedArray(&count, size);
  fuzz_require((array == NULL) == (count == 0), "a counted array and its count agree");
  gen_free_hook(array);
}

// The starting offset is op itself, up to 254, so it often lies beyond a short input. Five reads
// then share it, and it must end up within the data even so.
void read_at(UTByteBuffer &buffer, u8 op) {
  u32 offset = op;
  buffer.getU16At(&offset);
  buffer.getU64At(&offset);
  gen_free_hook(buffer.getStringCopyAt(&offset));
  buffer.getStringRefAt(&offset);
  u32 count = 0;
  gen_free_hook(buffer.getCountedArrayAt(&offset, &count, 4));
  fuzz_require(offset <= buffer.writeOffset(), "offset within the data");
}

void step(UTByteBuffer &buffer, u8 op) {
  switch (op & 7) {
    case 0: buffer.getU8(); buffer.getU16(); break;
    case 1: buffer.getU32(); buffer.getF32(); break;
    case 2: buffer.getU64(); buffer.getF64(); break;
    case 3: read_string(buffer, op); break;
    case 4: gen_free_hook(buffer.getLine((op & 0x80) != 0)); break;
    case 5: read_arrays(buffer, op); break;
    case 6: read_at(buffer, op); break;
    // The double cast makes the distance signed, so 0xFF skips by -1 and 0x7F by 127.
    default: buffer.skip((i32)(i8)op); break;
  }
  fuzz_require(buffer.readOffset() <= buffer.writeOffset(), "read position within the data");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  size_t steps = data[0] % 32;
  // With 5 bytes of input and a first byte of 20, steps becomes 4 and the buffer gets no data.
  if (steps + 1 > size) steps = size - 1;
  const u8 *script = data + 1;
  UTByteBuffer buffer(script + steps, (int)(size - 1 - steps));
  buffer.byteOrderFlag = steps % 2;
  for (size_t i = 0; i < steps; i++) step(buffer, script[i]);
  return 0;
}
