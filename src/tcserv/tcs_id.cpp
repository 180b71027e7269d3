/*
 * Creates, compares, converts and serialises entity ids, and keeps lists and sets of them. An id
 * comes from a factory, from four wire words or from text, and its type field then decides which
 * conversions it allows. Type 0 stands for no entity: equality ignores its other fields, and the
 * pid conversions replace it with a default. Process-wide counters feed next and makeUnique, and a
 * process-wide flag permits the host-only mark. The list and set helpers rest on the same equality
 * and ordering.
 */
#include "tcs_id.h"

#include <string.h>

#include <new>

#include "gen_exit.h"
#include "gen_number.h"
#include "genout.h"
#include "ut_bytebuffer.h"
#include "ut_string.h"

// These match the extern template declarations in the header, which stop including files from
// instantiating the containers themselves.
template class UTSplayTree<UTSplaySetNode<TCS_ID>, TCS_ID>;
template class UTSplaySet<TCS_ID>;
template class UTSplayTree<UTSplayMapNode<TCS_ID, u64>, TCS_ID>;
template class UTSplayMap<TCS_ID, u64>;

namespace {

// Indexed directly by type code, so the order must follow TCS_ENTITY_TYPE.
const char *const type_names[TCS_ENTITY_MAX + 1] = {"INVALID",       "Debugger", "Remote", "Cluster",
                                                    "Board",         "Memory",   "CPU",    "Application",
                                                    "Address Space", "Thread",   "Group",  "MAX/INVALID"};

bool host_only_allowed = false;
// Starts at 1 because toPid, format and stpPrint take 0 as an id without uniquifier.
i32 uniquifier_counter = 1;

// The last id handed out per type; built on first use so that callers from
// other static initialisers find it ready.
UTSplayMap<i32, u64> &id_counters() {
  static UTSplayMap<i32, u64> counters;
  return counters;
}

void check_host_only(u8 hostOnly) {
  if (hostOnly && !host_only_allowed) gen_warning("Attempting to create a host only TCS_ID.\n");
}

}  // namespace

const TCS_ID TCS_ID::nullId;
const TCS_ID TCS_ID::nullThreadId = TCS_ID::fromId32(0, TCS_ENTITY_THREAD, 0, 0);

const char *tcs_entity_type_name(i32 type) { return type >= 0 && type <= TCS_ENTITY_MAX ? type_names[type] : nullptr; }

void TcsLogSink::printf(const char *format, ...) {
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
}

TCS_ID TCS_ID::fromId32(u32 id, i32 type, i32 uniquifier, u8 hostOnly) {
  return fromId64(id, type, uniquifier, hostOnly);
}

TCS_ID TCS_ID::fromId64(u64 id, i32 type, i32 uniquifier, u8 hostOnly) {
  check_host_only(hostOnly);
  // Reduces any non-zero flag to 1, since == and < compare the stored byte itself and would tell 1
  // from 2.
  return TCS_ID(id, type, uniquifier, hostOnly ? 1 : 0);
}

TCS_ID TCS_ID::next(i32 type) {
  // A type without a counter gets one here, starting from zero, so the increment makes its first
  // id 1.
  u64 *last = id_counters().findOrInsert(type);
  *last += 1;
  return TCS_ID(*last, type, 0, 0);
}

TCS_ID TCS_ID::makeUnique(u64 id, i32 type, u8 hostOnly) { return fromId64(id, type, uniquifier_counter++, hostOnly); }

void TCS_ID::allowHostOnlyFlag() { host_only_allowed = true; }

bool TCS_ID::isHostOnlyFlagAllowed() { return host_only_allowed; }

void TCS_ID::setHostOnly() {
  gen_assert(isHostOnlyFlagAllowed(), "TCS_ID::isHostOnlyFlagAllowed()", __FILE__, __LINE__, 0);
  hostOnly_ = 1;
}

bool TCS_ID::operator==(const TCS_ID &other) const {
  // Without this shortcut a type-0 id with leftover fields, such as id 5, would differ from
  // nullId.
  if (type_ == 0 && other.type_ == 0) return true;
  return id_ == other.id_ && type_ == other.type_ && uniquifier_ == other.uniquifier_ && hostOnly_ == other.hostOnly_;
}

bool TCS_ID::operator<(const TCS_ID &other) const {
  // Each field decides only when those before it tie: type 8 with id 100 sorts before type 9 with
  // id 5.
  if (type_ != other.type_) return type_ < other.type_;
  if (id_ != other.id_) return id_ < other.id_;
  if (uniquifier_ != other.uniquifier_) return uniquifier_ < other.uniquifier_;
  return hostOnly_ < other.hostOnly_;
}

TCS_ID TCS_ID::fromPid(u32 pid) { return TCS_ID(pid, TCS_ENTITY_THREAD, 0, 0); }

u32 TCS_ID::toPid() const {
  if (type_ != TCS_ENTITY_THREAD) {
    gen_warning("Attempting to convert a non-thread type TCS_ID into a PID.\n");
    return 0;
  }
  // Two ids differing only in uniquifier would otherwise collapse into the same pid.
  if (uniquifier_ != 0) {
    gen_warning("Attempting to convert a thread type TCS_ID with a non-0 uniquifier to a PID.\n");
    return 0;
  }
  return (u32)id_;
}

u32 TCS_ID::pidOf(u32 nullPid, TCS_ID id) {
  if (id.type_ == TCS_ENTITY_THREAD) return id.toPid();
  if (id.type_ == 0) return nullPid;
  gen_warning("Unable to convert non-thread TCS_ID to a pid.\n");
  return 0;
}

TCS_ID TCS_ID::interchangePid(u32 pid, TCS_ID id) {
  // The pid is only a fallback for a type-0 id; a thread id comes back whole, with uniquifier and
  // flag.
  if (id.type_ == TCS_ENTITY_THREAD) return id;
  if (id.type_ == 0) return fromPid(pid);
  gen_warning("Unable to interchange a non-thread TCS_ID and a pid.\n");
  return nullId;
}

TCS_ID TCS_ID::asThread(TCS_ID id) {
  if (id.type_ == 0) return nullThreadId;
  // The full 64-bit number stays, while the old type, the uniquifier and the host-only flag are
  // dropped.
  return TCS_ID(id.id_, TCS_ENTITY_THREAD, 0, 0);
}

void TCS_ID::stpInit(TCS_ID *field) { *field = nullId; }

TCS_ID *TCS_ID::stpDestroy(TCS_ID *field) { return field; }

void TCS_ID::stpEncode(const TCS_ID *field, UTByteBuffer *body) {
  if (field->hostOnly_) gen_error("Attempting to send a TCS_ID with the host flag set.\n");
  // The word order must mirror stpDecode. For id 0x100000002 the first word is 2 and the second 1.
  body->putU32((u32)field->id_);
  body->putU32((u32)(field->id_ >> 32));
  body->putU32((u32)field->type_);
  body->putU32((u32)field->uniquifier_);
}

void TCS_ID::stpDecode(TCS_ID *field, UTByteBuffer *body, void *) {
  // Separate statements fix the reading order, which would be unspecified among the arguments of
  // one call. The halves are u64 so that shifting high by 32 keeps its bits.
  u64 low = body->getU32();
  u64 high = body->getU32();
  u32 type = body->getU32();
  u32 uniquifier = body->getU32();
  // The unsigned comparison also catches negative codes, which arrive as values such as
  // 0xFFFFFFFF. The other words are kept, yet the result equals nullId because its type is 0.
  if (type >= TCS_ENTITY_MAX) {
    gen_warning("Invalid TCS_ENTITY type %d received.\n", (int)type);
    type = 0;
  }
  *field = TCS_ID(high << 32 | low, (i32)type, (i32)uniquifier, 0);
}

void TCS_ID::stpPrint(const TCS_ID *field, TcsLogSink *log) {
  // Equality makes this catch any type-0 id, so the invalid-type branch further down is left with
  // types below 0 or above 10.
  if (*field == nullId) {
    log->printf("(Root node/INVALID ENTITY)");
    return;
  }
  u32 low = (u32)field->id_;
  u32 high = (u32)(field->id_ >> 32);
  if (high != 0 || low == 0xffffffffu)
    log->printf("(0x%.8x_%8x", high, low);
  else
    log->printf("(0x%.8x", low);
  if (field->type_ >= 1 && field->type_ <= 10)
    log->printf(", %s", type_names[field->type_]);
  else
    log->printf(", INVALID ENTITY TYPE");
  if (field->uniquifier_ != 0)
    log->printf(", uniquifier: %d)", field->uniquifier_);
  else
    log->printf(")");
}

bool tcs_id_list_matches(TCS_ID_ARRAY array, TCS_ID id) {
  if (array.count == 0) return true;
  for (u32 i = 0; i < array.count; i++)
    if (array.data[i] == id) return true;
  return false;
}

bool tcs_id_list_matches_checked(TCS_ID_ARRAY array, TCS_ID id) {
  if (array.count != 0) gen_assert(array.data != nullptr, "data != NULL", __FILE__, __LINE__, 0);
  return tcs_id_list_matches(array, id);
}

TcsIdNode *tcs_id_list_append(UTList *list, TCS_ID id) {
  TcsIdNode *node = new TcsIdNode();
  node->id = id;
  list->pushBack(node);
  return node;
}

namespace {

// Gives the first of several equal ids. The cast requires a list made up of TcsIdNode elements
// alone.
TcsIdNode *find_node(const UTList *list, TCS_ID id) {
  for (UTListNode *node = list->head; node != nullptr; node = node->next)
    if (static_cast<TcsIdNode *>(node)->id == id) return static_cast<TcsIdNode *>(node);
  return nullptr;
}

}  // namespace

bool tcs_id_list_contains(const UTList *list, TCS_ID id, u8 whenEmpty) {
  if (list->count == 0) return whenEmpty != 0;
  return find_node(list, id) != nullptr;
}

bool tcs_id_list_remove(UTList *list, TCS_ID id) {
  TcsIdNode *node = find_node(list, id);
  if (node == nullptr) return false;
  list->erase(node);
  return true;
}

int tcs_id_node_compare(const TcsIdNode *a, const TcsIdNode *b) {
  if (a->id < b->id) return -1;
  if (b->id < a->id) return 1;
  return 0;
}

int tcs_id_node_compare_with(void *idComparator, const void *a, const void *b) {
  // The arguments point to slots that hold UTListNode pointers, so each is dereferenced once
  // before the downcast.
  const TcsIdNode *first = static_cast<const TcsIdNode *>(*static_cast<UTListNode *const *>(a));
  const TcsIdNode *second = static_cast<const TcsIdNode *>(*static_cast<UTListNode *const *>(b));
  return reinterpret_cast<TcsIdComparator>(idComparator)(first->id, second->id);
}

// Only neighbours are compared, so 5, 5, 7, 5 becomes 5, 7, 5; sort first to drop all duplicates.
void tcs_id_list_unique(UTList *list) {
  UTListNode *node = list->head;
  while (node != nullptr && node->next != nullptr) {
    TcsIdNode *following = static_cast<TcsIdNode *>(node->next);
    if (static_cast<TcsIdNode *>(node)->id == following->id) {
      // node stays put after an erase, so a run of three or more equal ids shrinks to one.
      list->erase(following);
    } else {
      node = following;
    }
  }
}

void tcs_id_list_assign(UTList *to, const UTList *from) {
  // Otherwise deleteAll would free the very nodes about to be copied.
  if (to == from) return;
  to->deleteAll();
  for (UTListNode *node = from->head; node != nullptr; node = node->next)
    tcs_id_list_append(to, static_cast<TcsIdNode *>(node)->id);
}

UTList *tcs_id_list_from_set(TcsIdSet *set) {
  UTList *list = new UTList();
  for (TcsIdSet::Node *node = set->first(); node != set->end(); node = node->next) tcs_id_list_append(list, node->key);
  return list;
}

bool tcs_id_set_erase(TcsIdSet *set, TCS_ID id) {
  // find leaves the match at the root of the splay tree, which removeRoot relies on; no other
  // operation on the set may come between them.
  if (set->find(id) == nullptr) return false;
  set->removeRoot();
  return true;
}

bool tcs_id_set_contains(TcsIdSet *set, TCS_ID id) { return set->find(id) != nullptr; }

namespace {

struct IdPrefix {
  const char *text;
  i32 type;
};

// Each prefix must be exactly four characters, because parse compares four and skips four.
const IdPrefix id_prefixes[] = {
    {"Rmt:", TCS_ENTITY_REMOTE},      {"CPU:", TCS_ENTITY_CPU},
    {"App:", TCS_ENTITY_APPLICATION}, {"Adr:", TCS_ENTITY_ADDRESS_SPACE},
    {"Thr:", TCS_ENTITY_THREAD},      {"Grp:", TCS_ENTITY_GROUP},
};

bool id_parse_error(const char *what) {
  gen_error("Invalid TCS_ENTITY string, %s", what);
  return false;
}

}  // namespace

bool TCS_ID::format(UTString *out) const {
  for (const IdPrefix &prefix : id_prefixes) {
    if (prefix.type != type_) continue;
    out->appendf("%s0x%llx", prefix.text, (unsigned long long)id_);
    if (uniquifier_ != 0) out->appendf("(0x%x)", (u32)uniquifier_);
    return true;
  }
  gen_warning("Unknown group type %d\n", type_);
  return false;
}

// For "Thr:0x1f(0x2)" the prefix selects type 9, the number stops at the parenthesis with 31, the
// uniquifier is 2, and end lands after the closing parenthesis. out and end are written only on
// success.
bool TCS_ID::parse(const char *text, const char **end, TCS_ID *out) {
  const IdPrefix *found = nullptr;
  for (const IdPrefix &prefix : id_prefixes)
    if (strncmp(text, prefix.text, 4) == 0) found = &prefix;
  if (found == nullptr) return id_parse_error("TCS_ID not readable.");
  const char *digits = text + 4;
  char *after;
  u64 id = gen_strtoull(digits, &after, 16);
  if (after == digits) return id_parse_error("number not recognized.");
  u32 uniquifier = 0;
  if (*after == '(') {
    const char *start = after + 1;
    uniquifier = gen_strtoul(start, &after, 16);
    if (after == start) return id_parse_error("uniquifier not recognized.");
    if (*after != ')') return id_parse_error("uniquifier termination not seen.");
    after++;
  }
  *out = TCS_ID(id, found->type, (i32)uniquifier, 0);
  // Text after the form is no error here; a caller that wants none must check end.
  if (end != nullptr) *end = after;
  return true;
}
