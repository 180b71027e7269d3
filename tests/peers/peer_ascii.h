// The few ascii STP messages of the state manager, written and read by hand
// for the stand-in peers: quoted strings, "key:value" fields, Bool records,
// the Changes body and the state manager's NEGOTIATE.
#ifndef PEER_ASCII_H
#define PEER_ASCII_H

#include <stdio.h>

#include <string>

#include "peer_wire.h"

namespace peer {

inline const unsigned kNegotiate = 12;
inline const unsigned kAscii = 14;
inline const unsigned kByName = 0xFFFFFFFFu;
inline const unsigned kOneWay = 0x2;

// An ascii frame: the body ends with a NUL, padded to a word.
inline std::string ascii_frame(unsigned sender, unsigned receiver, unsigned sequence, unsigned type, unsigned id,
                               unsigned flags, std::string body) {
  body.push_back('\0');
  while (body.size() % 4 != 0) body.push_back('\0');
  std::string out;
  le32(&out, 44);
  le32(&out, (unsigned)body.size());
  unsigned words[9] = {sender, receiver, sequence, 0, type, id, flags, 0, 0};
  for (unsigned w : words) le32(&out, w);
  return out + body;
}

// The state manager's side of the negotiation: the messages it takes,
// sorted.
inline std::string state_manager_negotiate_body() {
  static const char *const messages_taken[] = {"ChangeBoolValue", "ChangeInt32Value", "ChangeStringListValue",
                                               "ChangeStringValue", "DeleteName", "RegisterGroup",
                                               "RequestAllChanges", "RequestChangesInGroup", "SaveGroupChangesToFile"};
  std::string body = "name:server vstamp:\"1\" flags:0x0 tags:(0x0 )[  ]  msgs:(0x9 )[ ";
  unsigned id = 0;
  for (const char *name : messages_taken) {
    char item[128];
    snprintf(item, sizeof item, "{ id:0x%x name:%s flags:0x2  } ", id++, name);
    body += item;
  }
  return body + " ] ";
}

inline std::string quoted(const std::string &text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// The value after "key:" in an ascii body: a quoted string unescaped, or the
// bare word; empty when absent.
inline std::string field(const std::string &body, const std::string &key) {
  size_t at = body.find(" " + key + ":");
  if (at == std::string::npos) at = body.find("{ " + key + ":");
  if (at == std::string::npos) return "";
  at = body.find(':', at) + 1;
  std::string value;
  if (at < body.size() && body[at] == '"') {
    for (at++; at < body.size() && body[at] != '"'; at++) {
      if (body[at] == '\\' && at + 1 < body.size()) at++;
      value.push_back(body[at]);
    }
    return value;
  }
  while (at < body.size() && body[at] != ' ' && body[at] != '\0') value.push_back(body[at++]);
  return value;
}

inline std::string bool_element(const std::string &group, const std::string &name, unsigned value) {
  return "{ _group:" + quoted(group) + " _name:" + quoted(name) + " _value:0x" + std::to_string(value) + "  } ";
}

// Changes with n Bool elements and no values of the other types.
inline std::string changes_body(const std::string &bool_elements, size_t n) {
  char count[32];
  snprintf(count, sizeof count, "0x%zx", n);
  std::string body =
      std::string("Changes bool_info_array:{ _count:") + count + " _info:(" + count + " )[ " + bool_elements;
  const std::string empty = "{ _count:0x0 _info:(0x0 )[  ]  } ";
  return body + " ]  } int32_info_array:" + empty + "string_info_array:" + empty + "stringlist_info_array:" + empty;
}

}  // namespace peer

#endif
