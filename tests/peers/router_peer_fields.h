// The binary field writers and readers of the stand-in routers, written
// from the wire format (tag = field id << 8 | type; every u32 4-aligned from
// the frame's start, which the 44-byte header keeps for bodies). Each
// program names its own fields: own_tag gives a name's position in the
// sorted list it announces.
#ifndef ROUTER_PEER_FIELDS_H
#define ROUTER_PEER_FIELDS_H

#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "peer_wire.h"

namespace peer {

unsigned own_tag(const char *name);

inline unsigned router_sequence = 1;

// The messages the router receives from a plugin; sorted below, the
// position is the id the plugin puts in its headers.
inline std::vector<std::string> router_incoming_msgs() {
  std::vector<std::string> names = {
      "ConnectionAcceptedEvent", "DebugPlugin", "DropServiceConnection", "DumpPluginLog", "GetConnectedPluginInfo",
      "LogMessageEvent", "NumPersistentServices", "PersistentService", "RegisterServiceList", "ReleaseRN",
      "RequestLocation", "RequestPluginConnect", "RequestPluginIdForService", "RequestPluginLaunch",
      "RequestServiceConnection", "RequestServiceRouterDisconnect", "RequestValueOfNameOnPlugin", "ReserveRNBlock",
      "SetEnvironmentVariable", "SetWorkingDir", "ShutdownNow", "StartPluginEvent",
      "ValueOfNameOnPluginResponseEvent"};
  std::sort(names.begin(), names.end());
  return names;
}

// The kind the router offers each message with: a call answered with a
// reply (1), DumpPluginLog one-way and deliverable inside nested waits
// (0x12), any other one-way (2).
inline unsigned router_kind(const std::string &name) {
  if (name == "GetConnectedPluginInfo" || name == "NumPersistentServices") return 0x1;
  return name == "DumpPluginLog" ? 0x12 : 0x2;
}

// Router side by default: sender 1, receiver 2.
inline std::string make_frame(unsigned type, unsigned id, unsigned flags, std::string body, unsigned sender = 1,
                              unsigned receiver = 2) {
  while (body.size() % 4 != 0) body.push_back('\0');
  body += std::string(4, '\0');
  std::string out;
  le32(&out, 44);
  le32(&out, (unsigned)body.size());
  unsigned words[9] = {sender, receiver, ++router_sequence, 0, type, id, flags, 0, 0};
  for (unsigned w : words) le32(&out, w);
  return out + body;
}

// The router's NEGOTIATE, announcing the fields it writes (sorted).
inline std::string router_negotiate_body(const std::vector<std::string> &own_tags) {
  char hex[32];
  snprintf(hex, sizeof hex, "%zx", own_tags.size());
  std::string body = std::string("name:router vstamp:\"1\" flags:0x0 tags:(0x") + hex + " )[ ";
  for (const std::string &tag : own_tags) body += tag + " ";
  body += " ] ";
  std::vector<std::string> msgs = router_incoming_msgs();
  snprintf(hex, sizeof hex, "%zx", msgs.size());
  body += std::string("msgs:(0x") + hex + " )[ ";
  for (unsigned i = 0; i < msgs.size(); i++) {
    char item[160];
    snprintf(item, sizeof item, "{ id:0x%x name:%s flags:0x%x  } ", i, msgs[i].c_str(), router_kind(msgs[i]));
    body += item;
  }
  return body + " ] ";
}

// ---- writers; the body starts 44 bytes into the frame.

inline void pad(std::string *body) {
  while (body->size() % 4 != 0) body->push_back('\0');
}

inline void put_u32(std::string *body, const char *name, unsigned value) {
  pad(body);
  le32(body, own_tag(name) << 8 | 0x24);
  le32(body, value);
}

inline void put_string(std::string *body, const char *name, const std::string &text) {
  pad(body);
  le32(body, own_tag(name) << 8 | 0x10);
  le32(body, (unsigned)text.size() + 1);
  *body += text;
  body->push_back('\0');
}

// RNList: a struct of count and a counted u32 array.
inline void put_rn_list(std::string *body, const std::vector<unsigned> &rns) {
  std::string inner;
  put_u32(&inner, "count", (unsigned)rns.size());
  le32(&inner, own_tag("data") << 8 | 0x50);
  le32(&inner, 4 + 4 * (unsigned)rns.size());
  le32(&inner, (unsigned)rns.size());
  for (unsigned rn : rns) le32(&inner, rn);
  pad(body);
  le32(body, own_tag("rn_list") << 8 | 0x40);
  le32(body, (unsigned)inner.size());
  *body += inner;
}

inline void put_u8(std::string *body, const char *name, unsigned value) {
  pad(body);
  le32(body, own_tag(name) << 8 | 0x21);
  body->push_back((char)value);
}

// High word first.
inline void put_u64(std::string *body, const char *name, unsigned long long value) {
  pad(body);
  le32(body, own_tag(name) << 8 | 0x28);
  le32(body, (unsigned)(value >> 32));
  le32(body, (unsigned)value);
}

// StringArray: a struct of count, then the count again under id 22 and the
// strings under id 23.
inline void put_string_array(std::string *body, const char *name, const std::vector<std::string> &strings) {
  std::string inner;
  put_u32(&inner, "count", (unsigned)strings.size());
  le32(&inner, 22 << 8 | 0x24);
  le32(&inner, (unsigned)strings.size());
  for (const std::string &text : strings) {
    pad(&inner);
    le32(&inner, 23 << 8 | 0x10);
    le32(&inner, (unsigned)text.size() + 1);
    inner += text;
    inner.push_back('\0');
  }
  pad(&inner);
  pad(body);
  le32(body, own_tag(name) << 8 | 0x40);
  le32(body, (unsigned)inner.size());
  *body += inner;
}

// ---- reading: the fields of one scope as (tag, raw value) in order.

struct Field {
  unsigned tag;
  std::string value;
};

inline std::vector<Field> read_scope(const std::string &bytes) {
  std::vector<Field> fields;
  size_t at = 0;
  while (at + 4 <= bytes.size()) {
    unsigned tag = get32(bytes, at);
    if (tag == 0) break;
    at += 4;
    unsigned type = tag & 0xFF;
    size_t size = (type & 0x0F) != 0 ? (type & 0x0F) : 4 + (size_t)get32(bytes, at);
    if (size >= 4 && (type & 0x0F) != 0) at = (at + 3) & ~(size_t)3;
    if (at + size > bytes.size()) break;
    fields.push_back({tag, bytes.substr(at, size)});
    at = (at + size + 3) & ~(size_t)3;
  }
  return fields;
}

inline const Field *find_named(const std::vector<Field> &fields, const char *name) {
  for (const Field &field : fields) {
    auto known = their_tag_names.find(field.tag >> 8);
    if (known != their_tag_names.end() && known->second == name) return &field;
  }
  return nullptr;
}

// The strings of a StringArray field: the elements carry the fixed id 23.
inline std::string string_list(const std::vector<Field> &fields, const char *name) {
  const Field *field = find_named(fields, name);
  if (field == nullptr) return "";
  std::string joined;
  for (const Field &element : read_scope(field->value.substr(4))) {
    if ((element.tag >> 8) != 23 || get32(element.value, 0) == 0) continue;
    if (!joined.empty()) joined += ",";
    joined += element.value.substr(4, get32(element.value, 0) - 1);
  }
  return joined;
}

// A string field: its length with the NUL, then the text and the NUL; line
// feeds come out as \n so that it stays on one output line.
inline std::string escaped_string(const std::vector<Field> &fields, const char *name) {
  const Field *field = find_named(fields, name);
  if (field == nullptr || field->value.size() < 4 || get32(field->value, 0) == 0) return "";
  std::string escaped;
  for (char c : field->value.substr(4, get32(field->value, 0) - 1))
    escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
  return escaped;
}

// A string field's text; "(null)" for a missing or empty-length one.
inline std::string text_value(const std::vector<Field> &fields, const char *name) {
  const Field *field = find_named(fields, name);
  if (field == nullptr || get32(field->value, 0) == 0) return "(null)";
  return field->value.substr(4, get32(field->value, 0) - 1);
}

// A u64 field: two words, the high one first as this wire sends them.
inline unsigned long long wide_value(const std::vector<Field> &fields, const char *name) {
  const Field *field = find_named(fields, name);
  if (field == nullptr || field->value.size() < 8) return 0;
  return (unsigned long long)get32(field->value, 0) << 32 | get32(field->value, 4);
}

inline unsigned small_value(const std::vector<Field> &fields, const char *name) {
  const Field *field = find_named(fields, name);
  if (field == nullptr) return 0;
  if (field->value.size() == 1) return (unsigned char)field->value[0];
  return get32(field->value, 0);
}

}  // namespace peer

#endif
