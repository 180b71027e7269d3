/*
 * Works on values through shifts rather than on memory layout, so gen_putu32 and gen_getu32 undo
 * each other on a host of either byte order.
 */
#include "gen_byteorder.h"

#include <algorithm>

#include "genout.h"

bool gen_putu32(u32 value, u8 *bytes, bool big_endian) {
  if (bytes == NULL) return false;
  for (int i = 0; i < 4; i++) {
    // With value 0x11223344, i = 0 shifts by 24 and stores 0x11 when big_endian is set, else
    // shifts by 0 and stores 0x44.
    int shift = big_endian ? 24 - 8 * i : 8 * i;
    bytes[i] = (u8)(value >> shift);
  }
  return true;
}

bool gen_getu32(const u8 *bytes, u32 *value, bool big_endian) {
  if (bytes == NULL || value == NULL) return false;
  u32 result = 0;
  for (int i = 0; i < 4; i++) {
    int shift = big_endian ? 24 - 8 * i : 8 * i;
    result |= (u32)bytes[i] << shift;
  }
  *value = result;
  return true;
}

bool gen_switch_endian(u8 *buffer, int size, int unit) {
  // unit < 1 is tested before the remainder, so a zero unit never divides.
  if (buffer == NULL || unit < 1 || size < 0 || size % unit != 0) {
    gen_error("[gen_switch_endian] null buf or unit_size does not divide buf_size evenly");
    return false;
  }
  for (int start = 0; start < size; start += unit)
    std::reverse(buffer + start, buffer + start + unit);
  return true;
}

int gen_swap16(int value) { return (value & 0xFF) << 8 | (value >> 8 & 0xFF); }

int gen_swap32(int value) { return (int)__builtin_bswap32((u32)value); }
