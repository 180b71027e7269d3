// 32-bit values in a chosen byte order, and byte swapping.
#ifndef GEN_BYTEORDER_H
#define GEN_BYTEORDER_H

#include "gen_types.h"

// Stores value in bytes[0..3], most significant byte first when big_endian is
// set, else least significant first; false for NULL bytes.
bool gen_putu32(u32 value, u8 *bytes, bool big_endian);
// Reads 4 bytes in the same two orders; false when either pointer is NULL.
bool gen_getu32(const u8 *bytes, u32 *value, bool big_endian);

// Reverses the bytes of every unit-sized piece of the buffer in place. A NULL
// buffer, a unit below 1, a negative size or a size that the unit does not
// divide is reported as an error and gives false, with the buffer unchanged.
bool gen_switch_endian(u8 *buffer, int size, int unit);

// The two low bytes exchanged; the upper bytes are dropped.
int gen_swap16(int value);
// The four bytes reversed.
int gen_swap32(int value);

#endif
