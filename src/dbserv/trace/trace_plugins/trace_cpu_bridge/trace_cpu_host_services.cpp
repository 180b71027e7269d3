// The services the host offers a trace CPU plugin. The plugin names the
// bridge by its client id, a small handle: a bridge pointer would not fit
// the 32-bit "ClientID", and a handle lets calls for an unknown or ended
// bridge be ignored.
#include <vector>

#include "genout.h"
#include "trace_cpu_bridge.h"

namespace {

// Never destroyed, so that a decoder ended by an exit handler still finds
// its handle.
std::vector<TraceCpuBridge *> &clients() {
  static std::vector<TraceCpuBridge *> *table = new std::vector<TraceCpuBridge *>;
  return *table;
}

// Returns NULL for an unknown client as well as for a register without a record. A caller that got
// a record may therefore use fromClient(client) again without a check.
TraceRegisterRecord *record_of(u64 client, u32 reg) {
  TraceCpuBridge *bridge = TraceCpuBridge::fromClient(client);
  return bridge != NULL ? bridge->record(reg) : NULL;
}

bool host_read_code(u64 client, u64 address, u32 length, u8 *out) {
  TraceCpuBridge *bridge = TraceCpuBridge::fromClient(client);
  if (bridge == NULL) return false;
  if (out != NULL && bridge->readCodeBytes(address, length, out)) return true;
  bridge->insn_cache.read_failed = 1;
  return false;
}

u8 host_get_register(u64 client, u64, u32 reg, u64 *out) {
  const TraceRegisterRecord *r = record_of(client, reg);
  // The mask travels with the value: with 0x0F only the low 32 bits are known, although the whole
  // stored value is handed out. An unknown register gives 0 for both.
  u8 valid = r != NULL ? r->valid : 0;
  if (out != NULL) *out = valid != 0 ? r->value : 0;
  return valid;
}

bool newer(const TraceRegisterRecord *r, u64 packet_number) {
  // An equal stamp passes, so of two writes from one packet the later call wins. The invalid
  // number is excluded separately, since the comparison with the stamp alone does not rule it out.
  return packet_number >= r->stamp && packet_number != PacketNumber_Invalid.value();
}

void host_set_register(u64 client, u64 packet_number, u32 reg, u64 value) {
  TraceRegisterRecord *r = record_of(client, reg);
  // Stamps are not compared here: a write with a lower packet number replaces the record and moves
  // its stamp back.
  if (r != NULL) TraceCpuBridge::fromClient(client)->setRegister(r, value, packet_number);
}

void host_set_register_if_newer(u64 client, u64 packet_number, u32 reg, u64 value) {
  TraceRegisterRecord *r = record_of(client, reg);
  if (r != NULL && newer(r, packet_number)) TraceCpuBridge::fromClient(client)->setRegister(r, value, packet_number);
}

void host_invalidate_register(u64 client, u64 packet_number, u32 reg) {
  TraceRegisterRecord *r = record_of(client, reg);
  if (r != NULL) TraceCpuBridge::fromClient(client)->invalidateRegister(r, packet_number);
}

void host_set_register_bytes(u64 client, u64 packet_number, u32 reg, u64 value, u8 mask) {
  TraceRegisterRecord *r = record_of(client, reg);
  if (r == NULL) return;
  TraceCpuBridge *bridge = TraceCpuBridge::fromClient(client);
  // Masks hold one bit per byte of the register. Only the full register and its low half can be
  // set; another mask leaves the record as it was.
  if (mask == 0xFF) bridge->setRegister(r, value, packet_number);
  if (mask == 0x0F) bridge->setRegisterLow(r, (u32)value, packet_number);
}

void host_set_register_bytes_if_newer(u64 client, u64 packet_number, u32 reg, u64 value, u8 mask) {
  if (mask == 0xFF) host_set_register_if_newer(client, packet_number, reg, value);
}

void host_invalidate_register_bytes(u64 client, u64 packet_number, u32 reg, u8 mask) {
  TraceRegisterRecord *r = record_of(client, reg);
  if (r == NULL) return;
  TraceCpuBridge *bridge = TraceCpuBridge::fromClient(client);
  // Any mask but 0x0F drops the whole register, upper half included: forgetting too much costs
  // knowledge, while keeping a changed byte would give wrong values.
  if (mask == 0x0F)
    bridge->invalidateRegisterLow(r, packet_number);
  else
    bridge->invalidateRegister(r, packet_number);
}

void host_apply_data_access(u64 client, u32 reg, const TS_Packet *data, u8 sign_extend, u8 uses_register,
                            u8 low_half_only) {
  TraceCpuBridge *bridge = TraceCpuBridge::fromClient(client);
  if (bridge != NULL && data != NULL) bridge->applyDataAccess(reg, data, sign_extend, uses_register, low_half_only);
}

bool host_read_data(u64 client, u64, u64 address, u8 size, u8 *out) {
  TraceCpuBridge *bridge = TraceCpuBridge::fromClient(client);
  // out must have room for 8 bytes even when size is smaller, because readTargetData clears that
  // many first.
  return bridge != NULL && out != NULL && bridge->readTargetData(address, size, out);
}

void host_reset_shadow_memory(u64 client) {
  TraceCpuBridge *bridge = TraceCpuBridge::fromClient(client);
  if (bridge != NULL) bridge->shadow.reset();
}

u32 host_unsupported(u64, u64, u8) { return 0; }

// Filled by position, so the order must follow the struct's. One table serves all bridges, which
// the client id tells apart.
TraceCpuHostServices services = {
    NULL,
    host_read_code,
    host_get_register,
    host_set_register,
    host_set_register_if_newer,
    host_invalidate_register,
    host_set_register_bytes,
    host_set_register_bytes_if_newer,
    host_invalidate_register_bytes,
    host_apply_data_access,
    host_read_data,
    host_reset_shadow_memory,
    host_unsupported,
};

TraceCpuPluginBridge *start_bridge(TracePlugin *plugin, const TraceCpuType &cpu_type, bool *described) {
  return TraceCpuBridge::start(plugin, cpu_type, described);
}

}  // namespace

const TraceCpuHostServices *traceCpuHostServices(void) {
  services.output = gen_output_hook;
  return &services;
}

void traceCpuBridgeInstall(void) { trace_cpu_plugin_bridge_start_hook = start_bridge; }

u32 TraceCpuBridge::registerClient(TraceCpuBridge *bridge) {
  std::vector<TraceCpuBridge *> &table = clients();
  for (size_t i = 0; i < table.size(); i++)
    if (table[i] == NULL) {
      table[i] = bridge;
      // Ids are the slot index plus one, which keeps 0 free to mean no bridge. With slots {A,
      // NULL, C} a new bridge takes slot 1 and gets id 2.
      return (u32)i + 1;
    }
  table.push_back(bridge);
  return (u32)table.size();
}

// The slot is emptied, not erased: erasing would shift the ids of the bridges behind it. client
// must be an id from registerClient, as 0 would index before the table.
void TraceCpuBridge::forgetClient(u32 client) { clients()[client - 1] = NULL; }

TraceCpuBridge *TraceCpuBridge::fromClient(u64 client) {
  std::vector<TraceCpuBridge *> &table = clients();
  if (client == 0 || client > table.size()) return NULL;
  return table[client - 1];
}
