// TCS_ID: the identifier of one entity of the debugger's target model, its
// wire form (four u32 words: id low, id high, type, uniquifier), its log form
// and the containers the decoder keys by it.
#ifndef TCS_ID_H
#define TCS_ID_H

#include <stdarg.h>

#include "gen_format.h"
#include "gen_types.h"
#include "ut_list.h"
#include "ut_splay.h"

class UTByteBuffer;
class UTString;

enum TCS_ENTITY_TYPE {
  TCS_ENTITY_INVALID = 0,
  TCS_ENTITY_DEBUGGER = 1,
  TCS_ENTITY_REMOTE = 2,
  TCS_ENTITY_CLUSTER = 3,
  TCS_ENTITY_BOARD = 4,
  TCS_ENTITY_MEMORY = 5,
  TCS_ENTITY_CPU = 6,
  TCS_ENTITY_APPLICATION = 7,
  TCS_ENTITY_ADDRESS_SPACE = 8,
  TCS_ENTITY_THREAD = 9,
  TCS_ENTITY_GROUP = 10,
  TCS_ENTITY_MAX = 11
};

// The display name of a type code: "INVALID" for 0, "MAX/INVALID" for 11,
// NULL outside 0 to 11.
const char *tcs_entity_type_name(i32 type);

// Where the log form goes: the message log implements it, so that this
// library needs nothing of the messaging layer.
class TcsLogSink {
 public:
  virtual void vprintf(const char *format, va_list args) = 0;
  void printf(const char *format, ...) GEN_PRINTF(2, 3);

 protected:
  ~TcsLogSink() {}
};

class TCS_ID {
 public:
  TCS_ID() {}
  static TCS_ID fromId32(u32 id, i32 type, i32 uniquifier, u8 hostOnly);
  // Asking for the host-only flag without permission warns and still sets it.
  static TCS_ID fromId64(u64 id, i32 type, i32 uniquifier, u8 hostOnly);
  // 1 for the first call for a type, then one more each call.
  static TCS_ID next(i32 type);
  // The given id and type with the next value of the process-wide
  // uniquifier counter (the first call gets 1).
  static TCS_ID makeUnique(u64 id, i32 type, u8 hostOnly);

  static void allowHostOnlyFlag();
  static bool isHostOnlyFlagAllowed();
  // Without permission a fatal assertion.
  void setHostOnly();

  u64 getId() const { return id_; }
  i32 getType() const { return type_; }
  i32 getUniquifier() const { return uniquifier_; }
  bool isHostOnly() const { return hostOnly_ != 0; }

  // Any two ids of type 0 are equal, whatever else they hold.
  bool operator==(const TCS_ID &other) const;
  bool operator!=(const TCS_ID &other) const { return !(*this == other); }
  // Type (signed), id (unsigned), uniquifier (signed), then flag clear
  // before set. Unlike ==, it tells type-0 ids apart by their fields.
  bool operator<(const TCS_ID &other) const;

  // A thread id holds a task's process id in its low word.
  static TCS_ID fromPid(u32 pid);
  // 0 with a warning for anything but a thread id without uniquifier.
  u32 toPid() const;
  static u32 toPidValue(u32 value) { return value; }
  static u32 fromPidValue(u32 pid) { return pid; }
  static u32 pidOf(u32 nullPid, TCS_ID id);
  static TCS_ID interchangePid(u32 pid, TCS_ID id);
  static TCS_ID asThread(TCS_ID id);

  // The field operations of the generated message types.
  static void stpInit(TCS_ID *field);
  static TCS_ID *stpDestroy(TCS_ID *field);
  // The host-only flag never goes on the wire; encoding an id that has it
  // reports an error and writes the four words all the same.
  static void stpEncode(const TCS_ID *field, UTByteBuffer *body);
  // A type outside 0 to 10 is warned about and read as 0.
  static void stpDecode(TCS_ID *field, UTByteBuffer *body, void *context);
  static void stpPrint(const TCS_ID *field, TcsLogSink *log);

  // The text form of entity lists: "Thr:0x1f(0x2)", the uniquifier only when
  // it is not 0. Types without a text form warn and give false.
  bool format(UTString *out) const;
  // Reads that form; *end = the position after it. Errors are reported.
  static bool parse(const char *text, const char **end, TCS_ID *out);

  static const TCS_ID nullId;
  static const TCS_ID nullThreadId;

 private:
  TCS_ID(u64 id, i32 type, i32 uniquifier, u8 hostOnly)
      : id_(id), type_(type), uniquifier_(uniquifier), hostOnly_(hostOnly) {}

  u64 id_ = 0;
  i32 type_ = 0;
  i32 uniquifier_ = 0;
  u8 hostOnly_ = 0;
};

// A counted array of ids, as the message types carry them.
struct TCS_ID_ARRAY {
  u32 count;
  TCS_ID *data;
};

// An empty array matches every id. The checked form asserts that a
// non-empty array has storage.
bool tcs_id_list_matches(TCS_ID_ARRAY array, TCS_ID id);
bool tcs_id_list_matches_checked(TCS_ID_ARRAY array, TCS_ID id);

// Lists of ids: UTList nodes holding one id each, plain blocks of operator
// new, so that the deleting operations of UTList free them.
struct TcsIdNode : UTListNode {
  TCS_ID id;
};
TcsIdNode *tcs_id_list_append(UTList *list, TCS_ID id);
bool tcs_id_list_contains(const UTList *list, TCS_ID id, u8 whenEmpty);
// Unlinks and frees the first equal element.
bool tcs_id_list_remove(UTList *list, TCS_ID id);
// -1, 0 or 1 as a's id orders before, with or after b's.
int tcs_id_node_compare(const TcsIdNode *a, const TcsIdNode *b);
// A caller's order of ids: negative, 0 or positive as a sorts before, with
// or after b.
typedef int (*TcsIdComparator)(const TCS_ID &a, const TCS_ID &b);
// The comparator for UTList::sort of an id list: applies the TcsIdComparator
// passed as the context to the ids of the two nodes.
int tcs_id_node_compare_with(void *idComparator, const void *a, const void *b);
// Drops every element equal to the one before it.
void tcs_id_list_unique(UTList *list);
// Frees the nodes of to, then copies every id of from, in order.
void tcs_id_list_assign(UTList *to, const UTList *from);

typedef UTSplaySet<TCS_ID> TcsIdSet;
typedef UTSplayMap<TCS_ID, u64> TcsIdMap;
// A new list of the set's ids in ascending order; the caller deletes its
// nodes and the list.
UTList *tcs_id_list_from_set(TcsIdSet *set);
bool tcs_id_set_erase(TcsIdSet *set, TCS_ID id);
bool tcs_id_set_contains(TcsIdSet *set, TCS_ID id);

extern template class UTSplayTree<UTSplaySetNode<TCS_ID>, TCS_ID>;
extern template class UTSplaySet<TCS_ID>;
extern template class UTSplayTree<UTSplayMapNode<TCS_ID, u64>, TCS_ID>;
extern template class UTSplayMap<TCS_ID, u64>;

#endif
