// The knowledge the bridge keeps for the plugin: register records, target
// reads, and data accesses applied to registers and shadow memory.
#include <string.h>

#include "trace_cpu_bridge.h"

namespace {

const u8 ACCESS_STORE = 0x02;
const u8 ACCESS_VALUE_UNKNOWN = 0x08;
const u8 ACCESS_ADDRESS_UNKNOWN = 0x10;
const u32 AGGRESSIVE_FORGET_MEMORY = 0x4;
const u32 CODE_READ_LIMIT = 1024;
const u32 DATA_READ_LIMIT = 8;

void reverse(u8 *bytes, u32 n) {
  for (u32 i = 0; i < n / 2; i++) {
    u8 t = bytes[i];
    bytes[i] = bytes[n - 1 - i];
    bytes[n - 1 - i] = t;
  }
}

// The low size bytes of value, least significant first.
void value_bytes(u64 value, u8 size, u8 *out) {
  for (u8 i = 0; i < size; i++) out[i] = (u8)(value >> (8 * i));
}

u64 sign_extended(u64 value, u8 size, u32 to_bits) {
  u32 bits = 8u * size;
  if (bits == 0 || bits >= to_bits) return value;
  u64 sign = 1ull << (bits - 1);
  u64 low = value & ((sign << 1) - 1);
  // Flipping the sign bit and subtracting it again copies it upwards: one byte 0x80 gives 0x00 -
  // 0x80 = 0xFFFFFFFFFFFFFF80, while 0x7F gives 0xFF - 0x80 = 0x7F.
  u64 extended = (low ^ sign) - sign;
  return to_bits == 64 ? extended : (u32)extended;
}

}  // namespace

TraceRegisterRecord *TraceCpuBridge::record(u32 reg) {
  return reg < num_register_records ? &register_records[reg] : NULL;
}

// Records are indexed by register number, so the array reaches to the highest number in the
// descriptions: numbers 0, 1 and 40 need 41 records, and those from 2 to 39 keep description_index
// -1. Numbers from TRACE_MAX_REGISTER_RECORDS up get no record.
void TraceCpuBridge::buildRegisterRecords() {
  u32 count = 0;
  for (u32 i = 0; i < num_registers; i++)
    if (registers[i].number < TRACE_MAX_REGISTER_RECORDS && registers[i].number >= count)
      count = registers[i].number + 1;
  // The array of the previous chunk is reused when its size still fits.
  if (count != num_register_records) {
    delete[] register_records;
    register_records = count > 0 ? new TraceRegisterRecord[count] : NULL;
    num_register_records = count;
  }
  for (u32 n = 0; n < num_register_records; n++) register_records[n] = TraceRegisterRecord{0, 0, 0, -1};
  for (u32 i = 0; i < num_registers; i++)
    if (registers[i].number < num_register_records) register_records[registers[i].number].description_index = (i32)i;
  // Taken anew once the array is in place, since replacing the array leaves the old pointer
  // dangling.
  pc_record = pc_register >= 0 ? record((u32)pc_register) : NULL;
}

void TraceCpuBridge::setRegister(TraceRegisterRecord *r, u64 value, u64 stamp) {
  // saveRegister must see the old record and noteRegister the new one, so that a checkpoint can
  // undo and redo the change. Each writer below keeps this bracket.
  saveRegister(r);
  r->value = value;
  r->valid = 0xFF;
  r->stamp = stamp;
  noteRegister(r);
}

void TraceCpuBridge::setRegisterLow(TraceRegisterRecord *r, u32 value, u64 stamp) {
  saveRegister(r);
  r->value = (r->value & 0xFFFFFFFF00000000ull) | value;
  // The upper half keeps both its value and its valid bits: a record with valid 0xF0 becomes 0xFF,
  // one with 0 becomes 0x0F.
  r->valid |= 0x0F;
  r->stamp = stamp;
  noteRegister(r);
}

void TraceCpuBridge::invalidateRegister(TraceRegisterRecord *r, u64 stamp) {
  // Knowledge from a later packet outlives an earlier invalidation; a record with an equal stamp
  // is invalidated.
  if (stamp < r->stamp) return;
  saveRegister(r);
  r->value = 0;
  r->valid = 0;
  r->stamp = stamp;
  noteRegister(r);
}

void TraceCpuBridge::invalidateRegisterLow(TraceRegisterRecord *r, u64 stamp) {
  if (stamp < r->stamp) return;
  saveRegister(r);
  r->value &= 0xFFFFFFFF00000000ull;
  r->valid &= 0xF0;
  r->stamp = stamp;
  noteRegister(r);
}

void TraceCpuBridge::clearRegisters() {
  for (u32 n = 0; n < num_register_records; n++) {
    saveRegister(&register_records[n]);
    register_records[n].value = 0;
    register_records[n].valid = 0;
    // Stamp 0 lets a packet with any number invalidate the record afterwards.
    register_records[n].stamp = 0;
    noteRegister(&register_records[n]);
  }
}

void TraceCpuBridge::forgetAllState() {
  clearRegisters();
  shadow.reset();
}

bool TraceCpuBridge::dataAddress(u64 address, u64 *physical) {
  if (!has_address_spaces) {
    *physical = address;
    return true;
  }
  return plugin->virtualToPhysical(address, current_aid, physical);
}

bool TraceCpuBridge::readCodeBytes(u64 address, u32 size, u8 *out) {
  if (size > CODE_READ_LIMIT) return false;
  u32 available = size;
  const u8 *bytes = plugin->opcode_cache.read(address, &available);
  if (bytes == NULL || available < size) return false;
  memcpy(out, bytes, size);
  return true;
}

// The plugin's buffer is 8 bytes whatever the size it asks for: all of them
// read as 0 beyond the value, and a failed read leaves no bytes of it.
bool TraceCpuBridge::readTargetData(u64 address, u8 size, u8 *out) {
  memset(out, 0, DATA_READ_LIMIT);
  if (size <= DATA_READ_LIMIT && readTargetBytes(address, size, out)) return true;
  memset(out, 0, DATA_READ_LIMIT);
  return false;
}

bool TraceCpuBridge::readTargetBytes(u64 address, u8 size, u8 *out) {
  u64 physical = address;
  if (has_address_spaces) {
    if (current_aid == 0 && plugin->has_device_ranges && plugin->device_ranges.contains(address)) return false;
    if (!plugin->virtualToPhysical(address, current_aid, &physical)) return false;
  }
  // Shadow memory is keyed by physical address and comes first, because it holds what the traced
  // accesses moved; the opcode cache is asked with the untranslated address.
  if (!shadow.read(physical, out, size) && !readCodeBytes(address, size, out)) return false;
  // Shadow memory is kept in target byte order, so a big-endian value is turned here to give the
  // caller the least significant byte first.
  if (big_endian) reverse(out, size);
  return true;
}

void TraceCpuBridge::applyDataAccess(u32 reg, const TS_Packet *data, u8 sign_extend, u8 uses_register,
                                     u8 low_half_only) {
  u8 size = data->data.size;
  if (size > DATA_READ_LIMIT) return;
  u8 access = data->data.access;
  bool store = (access & ACCESS_STORE) != 0;
  u64 value = data->data.value;
  TraceRegisterRecord *r = uses_register ? record(reg) : NULL;
  // One bit per byte, like the record's valid mask: size 4 gives 0x0F, size 8 gives 0xFF.
  u8 size_mask = (u8)((1u << size) - 1);
  bool value_known = !(access & ACCESS_VALUE_UNKNOWN);
  // A store whose value was not traced still has a known value when the low size bytes of its
  // source register are known.
  if (!value_known && r != NULL && store && (r->valid & size_mask) == size_mask) {
    value = r->value;
    value_known = true;
  }
  if (!value_known) {
    if (r != NULL && !store) {
      if (low_half_only) invalidateRegisterLow(r, current_packet);
      else invalidateRegister(r, current_packet);
      return;
    }
    if (!store) return;
    u64 physical;
    // A store of unknown value makes the bytes at its address unknown. Without an address it could
    // have hit any byte, so only dropping all shadow memory is exact; without the setting the old
    // contents stay as a guess.
    if (access & ACCESS_ADDRESS_UNKNOWN) {
      if (reconstruction_aggressiveness & AGGRESSIVE_FORGET_MEMORY) shadow.reset();
    } else if (dataAddress(data->data.address, &physical)) {
      shadow.invalidate(physical, size);
    }
    return;
  }
  if (r != NULL) {
    u64 before = current_packet - 1;  // wraps at packet 0 on purpose: never below a stamp
    // A 4-byte store reveals what the register held before the instruction, hence the stamp one
    // packet earlier; a record with a newer stamp is left alone.
    if (size == 4 && store) {
      if (!(before < r->stamp) && before != PacketNumber_Invalid.value()) setRegister(r, value, before);
    } else if (!store) {
      u32 width = low_half_only ? 32 : 64;
      u64 loaded = sign_extend && size != 4 ? sign_extended(value, size, width) : value;
      if (low_half_only) setRegisterLow(r, (u32)loaded, current_packet);
      else setRegister(r, loaded, current_packet);
    }
  }
  if (access & ACCESS_ADDRESS_UNKNOWN) {
    if (store && (reconstruction_aggressiveness & AGGRESSIVE_FORGET_MEMORY)) shadow.reset();
    return;
  }
  u64 physical;
  if (!dataAddress(data->data.address, &physical)) return;
  u8 bytes[DATA_READ_LIMIT];
  value_bytes(value, size, bytes);
  if (big_endian) reverse(bytes, size);
  // Loads are written too: a loaded value shows what memory held, so later reads of that address
  // can use it.
  shadow.write(physical, bytes, size);
}
