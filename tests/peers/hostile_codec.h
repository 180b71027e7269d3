// The hostile peer's own STP codec, written from the wire format alone and
// shared with nothing else (not with the library, not with the other
// stand-ins), so that one misreading cannot pass both sides: frames, binary
// bodies built field by field (including ones no honest peer would build),
// the NEGOTIATE text, and just enough reading to follow a conversation.
#ifndef HOSTILE_CODEC_H
#define HOSTILE_CODEC_H

#include <stdint.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace hostile {

enum : uint32_t {
  kTypeSync = 5,
  kTypeControl = 12,
  kTypeBinary = 15,
  kTypeReply = 0xFFFFFFFFu,
  kNegotiateId = 1,
  kCountId = 22,
  kElementId = 23,
};

enum : uint32_t {
  kFieldString = 0x10,
  kFieldU8 = 0x21,
  kFieldU32 = 0x24,
  kFieldU64 = 0x28,
  kFieldStruct = 0x40,
  kFieldArray = 0x50,
};

inline void put_le32(std::string *out, uint32_t v) {
  for (int i = 0; i < 4; i++) out->push_back((char)(v >> (8 * i)));
}

inline uint32_t get_le32(const std::string &s, size_t at) {
  if (at + 4 > s.size()) return 0;
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) v |= (uint32_t)(unsigned char)s[at + (size_t)i] << (8 * i);
  return v;
}

inline void set_le32(std::string *s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) (*s)[at + (size_t)i] = (char)(v >> (8 * i));
}

struct Header {
  uint32_t sender = 0, receiver = 0, sequence = 0, answered = 0, type = 0, id = 0, flags = 0, conversation = 0,
           depth = 0;
};

// A whole frame as it goes on the wire. The body gets its closing zero word
// unless `bare`, and zero padding to a word either way.
inline std::string frame(const Header &h, std::string body, bool bare = false) {
  while (body.size() % 4 != 0) body.push_back('\0');
  if (!bare) body.append(4, '\0');
  std::string out;
  for (uint32_t w : {44u, (uint32_t)body.size(), h.sender, h.receiver, h.sequence, h.answered, h.type, h.id, h.flags,
                     h.conversation, h.depth})
    put_le32(&out, w);
  return out + body;
}

struct Frame {
  Header h;
  std::string body;
};

// Takes one frame off the front of `in`; false while it is incomplete.
// Headers this side never expects (odd sizes, huge bodies) are an error.
inline bool take_frame(std::string *in, Frame *f, bool *bad) {
  *bad = false;
  if (in->size() < 8) return false;
  uint32_t hsize = get_le32(*in, 0), bsize = get_le32(*in, 4);
  if (hsize < 32 || hsize > 128 || hsize % 4 != 0 || bsize > (64u << 20)) {
    *bad = true;
    return false;
  }
  size_t whole = ((size_t)hsize + bsize + 3) & ~(size_t)3;
  if (in->size() < whole) return false;
  uint32_t words[11] = {};
  for (uint32_t i = 0; i < 11 && i < hsize / 4; i++) words[i] = get_le32(*in, 4 * i);
  f->h = {words[2], words[3], words[4], words[5], words[6], words[7], words[8], words[9], words[10]};
  f->body = in->substr(hsize, bsize);
  in->erase(0, whole);
  return true;
}

// The field names this side announces, sorted: a name's position is the id
// it writes.
class Names {
 public:
  explicit Names(std::vector<std::string> names) : names_(std::move(names)) {
    std::sort(names_.begin(), names_.end());
    names_.erase(std::unique(names_.begin(), names_.end()), names_.end());
  }
  uint32_t id(const std::string &name) const {
    auto at = std::lower_bound(names_.begin(), names_.end(), name);
    return at != names_.end() && *at == name ? (uint32_t)(at - names_.begin()) : 0xFFFFFFu;
  }
  const std::vector<std::string> &all() const { return names_; }

 private:
  std::vector<std::string> names_;
};

// A binary body. Offsets are counted from the body start, which sits 44
// bytes into the frame, so word alignment in the body is alignment in the
// frame.
class Body {
 public:
  explicit Body(const Names &names) : names_(&names) {}

  Body &tag(uint32_t id, uint32_t type) {
    pad();
    put_le32(&bytes, id << 8 | type);
    return *this;
  }
  Body &tag(const char *name, uint32_t type) { return tag(names_->id(name), type); }
  Body &u8(const char *name, unsigned v) {
    tag(name, kFieldU8);
    bytes.push_back((char)v);
    return *this;
  }
  Body &u32(const char *name, uint32_t v) { return u32(names_->id(name), v); }
  Body &u32(uint32_t id, uint32_t v) {
    tag(id, kFieldU32);
    put_le32(&bytes, v);
    return *this;
  }
  Body &u64(const char *name, uint64_t v) {
    tag(name, kFieldU64);
    put_le32(&bytes, (uint32_t)(v >> 32));
    put_le32(&bytes, (uint32_t)v);
    return *this;
  }
  Body &str(uint32_t id, const std::string &text) {
    tag(id, kFieldString);
    put_le32(&bytes, (uint32_t)text.size() + 1);
    bytes += text;
    bytes.push_back('\0');
    return *this;
  }
  Body &str(const char *name, const std::string &text) { return str(names_->id(name), text); }
  // A string the wire calls absent: length 0 and no text.
  Body &null_str(uint32_t id) {
    tag(id, kFieldString);
    put_le32(&bytes, 0);
    return *this;
  }
  Body &null_str(const char *name) { return null_str(names_->id(name)); }
  // A struct: its length is patched by close().
  size_t open(uint32_t id) {
    tag(id, kFieldStruct);
    put_le32(&bytes, 0);
    return bytes.size();
  }
  size_t open(const char *name) { return open(names_->id(name)); }
  void close(size_t start) { set_le32(&bytes, start - 4, (uint32_t)(bytes.size() - start)); }
  // A counted array of u32 or u64 elements under its own id.
  Body &words(const char *name, const std::vector<uint64_t> &values, bool wide) {
    tag(name, kFieldArray);
    put_le32(&bytes, 4 + (uint32_t)values.size() * (wide ? 8u : 4u));
    put_le32(&bytes, (uint32_t)values.size());
    for (uint64_t v : values) {
      if (wide) put_le32(&bytes, (uint32_t)(v >> 32));
      put_le32(&bytes, (uint32_t)v);
    }
    return *this;
  }
  // Strings as the wire writes arrays of them: the count under id 22, then
  // one element under id 23 each; `announced` may lie about the count.
  Body &strings(const std::vector<std::string> &texts, uint32_t announced) {
    u32(kCountId, announced);
    for (const std::string &t : texts) str(kElementId, t);
    return *this;
  }
  void pad() {
    while (bytes.size() % 4 != 0) bytes.push_back('\0');
  }

  std::string bytes;

 private:
  const Names *names_;
};

// The NEGOTIATE text of one side: its role, its field names and the
// messages it takes (name, flags), ids by position.
inline std::string negotiate_text(const std::string &role, const Names &names,
                                  const std::vector<std::pair<std::string, uint32_t>> &msgs) {
  char num[32];
  snprintf(num, sizeof num, "0x%zx", names.all().size());
  std::string text = "name:" + role + " vstamp:\"1\" flags:0x0 tags:(" + num + " )[ ";
  for (const std::string &n : names.all()) text += n + " ";
  snprintf(num, sizeof num, "0x%zx", msgs.size());
  text += " ] msgs:(" + std::string(num) + " )[ ";
  for (size_t i = 0; i < msgs.size(); i++) {
    char item[200];
    snprintf(item, sizeof item, "{ id:0x%zx name:%s flags:0x%x  } ", i, msgs[i].first.c_str(), msgs[i].second);
    text += item;
  }
  return text + " ] ";
}

// What the other side's NEGOTIATE says: its field names by id, its message
// ids by name.
struct Peer {
  std::vector<std::string> tags;
  std::map<std::string, uint32_t> msg_ids;

  void read(const std::string &text) {
    tags.clear();
    msg_ids.clear();
    size_t at = text.find("tags:");
    size_t open = at == std::string::npos ? at : text.find('[', at);
    size_t close = open == std::string::npos ? open : text.find(']', open);
    if (close != std::string::npos) {
      std::string word;
      for (size_t i = open + 1; i < close; i++) {
        if (text[i] == ' ') {
          if (!word.empty()) tags.push_back(word);
          word.clear();
        } else {
          word.push_back(text[i]);
        }
      }
    }
    for (size_t id_at = text.find("{ id:", close); id_at != std::string::npos; id_at = text.find("{ id:", id_at + 1)) {
      uint32_t id = (uint32_t)strtoul(text.c_str() + id_at + 5, nullptr, 16);
      size_t name_at = text.find("name:", id_at);
      if (name_at == std::string::npos) break;
      size_t end = text.find(' ', name_at);
      msg_ids[text.substr(name_at + 5, end - name_at - 5)] = id;
    }
  }
  uint32_t msg(const std::string &name) const {
    auto found = msg_ids.find(name);
    return found == msg_ids.end() ? 0xFFFFFFF0u : found->second;
  }
};

// The top-level fields of a binary body, by the other side's names: raw
// value bytes (a string's with its length word).
inline std::map<std::string, std::string> read_fields(const std::string &body, const Peer &peer) {
  std::map<std::string, std::string> fields;
  size_t at = 0;
  while (at + 4 <= body.size()) {
    uint32_t tag = get_le32(body, at);
    if (tag == 0) break;
    at += 4;
    uint32_t type = tag & 0xFF;
    size_t size = (type & 0x0F) != 0 ? (type & 0x0F) : 4 + (size_t)get_le32(body, at);
    if (size >= 4 && (type & 0x0F) != 0) at = (at + 3) & ~(size_t)3;
    if (size == 2) at = (at + 1) & ~(size_t)1;
    if (at + size > body.size()) break;
    uint32_t id = tag >> 8;
    if (id < peer.tags.size()) fields[peer.tags[id]] = body.substr(at, size);
    at = (at + size + 3) & ~(size_t)3;
  }
  return fields;
}

inline uint32_t field_u32(const std::map<std::string, std::string> &fields, const char *name) {
  auto f = fields.find(name);
  if (f == fields.end()) return 0xFFFFFFFFu;
  return f->second.size() == 1 ? (unsigned char)f->second[0] : get_le32(f->second, 0);
}

inline std::string field_str(const std::map<std::string, std::string> &fields, const char *name) {
  auto f = fields.find(name);
  if (f == fields.end() || get_le32(f->second, 0) == 0) return "";
  return f->second.substr(4, get_le32(f->second, 0) - 1);
}

}  // namespace hostile

#endif
