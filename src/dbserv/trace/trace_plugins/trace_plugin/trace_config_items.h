// The decoder's options as a list of named, typed items that the trace
// server and the decoder exchange. Values are kept as text; typed access
// parses the text. Every text and array is an owned block of gen_calloc_hook.
#ifndef TRACE_CONFIG_ITEMS_H
#define TRACE_CONFIG_ITEMS_H

#include "gen_types.h"

enum { TCI_BOOL = 0, TCI_STRING = 1, TCI_NUM = 2, TCI_CHOICE = 3, TCI_NOVALUE = 4 };

// The item group whose items are hidden and temporary.
enum { TCI_GROUP_HIDDEN = 2 };

struct TraceConfigItem {
  u32 type;
  u8 hidden;
  u8 temporary;
  u8 disabled;
  char *name;
  char *config_name;
  char *help_key;
  char *parent;
  char *requires_name;
  char *requires_value;
  char *default_value;
  char *value;
  u32 num_choices;
  char **choices;
  u32 num_choice_ints;
  u32 *choice_ints;
};

struct TraceConfigHelpKey {
  const char *name;
  const char *help_key;
};

// One entry of a struct description: an item mirrored by a field of a
// caller's struct.
struct TraceConfigEntry {
  const char *name;
  const char *config_name;
  u32 type;
  u32 group;
  u32 offset;
  u32 size;           // 0, 1, 2, 4 or 8 bytes
  u32 default_value;  // Bool: non-zero is on; Num: the value; Choice: index
  u32 num_choices;
  const char *const *choices;
  const i32 *choice_codes;
  const char *parent;
  u8 hidden;
};

struct TraceConfigDescription {
  const char *gui_label;
  const char *config_file_child_tree_name;
  const char *help_key;
  const TraceConfigEntry *entries;
  u32 num_entries;
};

class TraceConfigItems {
 public:
  TraceConfigItems();
  ~TraceConfigItems();
  TraceConfigItems(const TraceConfigItems &) = delete;
  TraceConfigItems &operator=(const TraceConfigItems &other);

  void clear();
  TraceConfigItem *findItem(const char *name) const;
  TraceConfigItem *addItem(u32 type, const char *name, const char *value, u8 hidden_temporary);
  TraceConfigItem *addBool(const char *name, u8 on, u8 hidden_temporary);
  TraceConfigItem *addString(const char *name, const char *text, u8 hidden_temporary);
  TraceConfigItem *addNum(const char *name, u64 value, u8 hidden_temporary);
  TraceConfigItem *addChoice(const char *name, u32 count, const char *const *choices, const char *value,
                             const u32 *codes);
  bool removeItem(const char *name);

  bool getBool(const char *name) const;
  u64 getNum(const char *name) const;
  const char *getString(const char *name) const;
  u32 getChoiceInt(const char *name) const;
  bool isValidChoice(const char *name, const char *text) const;

  TraceConfigItem *setBool(const char *name, u8 on, u8 hidden_temporary);
  TraceConfigItem *setNum(const char *name, u64 value, u8 hidden_temporary);
  TraceConfigItem *setString(const char *name, const char *text, u8 hidden_temporary);
  TraceConfigItem *setChoice(const char *name, const char *text, u32 count, const char *const *choices,
                             const u32 *codes);
  bool setChoiceInt(const char *name, i32 n);
  TraceConfigItem *setChoices(const char *name, u32 count, const char *const *choices, const char *value,
                              const u32 *codes);
  TraceConfigItem *setChoicesByMask(const char *name, u32 count, const char *const *choices, const char *value,
                                    const u32 *codes, u64 mask);

  TraceConfigItem *setHelpKey(const char *name, const char *text);
  void setHelpKeys(const TraceConfigHelpKey *keys, u32 count);
  TraceConfigItem *setHidden(const char *name, u8 on);
  TraceConfigItem *setTemporary(const char *name, u8 on);
  TraceConfigItem *setDisabled(const char *name, u8 on);
  TraceConfigItem *setParent(const char *name, const char *text);
  TraceConfigItem *setConfigName(const char *name, const char *text);

  bool requirementMet(const TraceConfigItem *item) const;
  bool anyVisible() const;
  static bool itemDiffers(const TraceConfigItem *a, const TraceConfigItem *b);
  bool equals(const TraceConfigItems &other) const;
  void merge(const TraceConfigItems &other);

  // Per-core variants: the item "<name> (Core <core>)" where one exists; a
  // getter or setter falls back to the base item, an add always adds the
  // per-core item.
  TraceConfigItem *addBoolForCore(const char *name, u8 on, u8 hidden_temporary, int core);
  TraceConfigItem *addStringForCore(const char *name, const char *text, u8 hidden_temporary, int core);
  TraceConfigItem *addNumForCore(const char *name, u64 value, u8 hidden_temporary, int core);
  TraceConfigItem *addChoiceForCore(const char *name, u32 count, const char *const *choices, const char *value,
                                    const u32 *codes, int core);
  TraceConfigItem *setBoolForCore(const char *name, u8 on, u8 hidden_temporary, int core);
  TraceConfigItem *setNumForCore(const char *name, u64 value, u8 hidden_temporary, int core);
  TraceConfigItem *setStringForCore(const char *name, const char *text, u8 hidden_temporary, int core);
  TraceConfigItem *setChoiceForCore(const char *name, const char *text, u32 count, const char *const *choices,
                                    const u32 *codes, int core);
  bool getBoolForCore(const char *name, int core) const;
  u64 getNumForCore(const char *name, int core) const;
  const char *getStringForCore(const char *name, int core) const;
  u32 getChoiceIntForCore(const char *name, int core) const;
  TraceConfigItem *setHiddenForCore(const char *name, u8 on, int core);
  TraceConfigItem *setTemporaryForCore(const char *name, u8 on, int core);
  TraceConfigItem *setDisabledForCore(const char *name, u8 on, int core);
  TraceConfigItem *setChoicesForCore(const char *name, u32 count, const char *const *choices, const char *value,
                                     const u32 *codes, int core);
  TraceConfigItem *setChoicesByMaskForCore(const char *name, u32 count, const char *const *choices, const char *value,
                                           const u32 *codes, u64 mask, int core);

  u32 num;
  u32 capacity;  // not on the wire
  TraceConfigItem *items;
  char *gui_label;
  char *config_file_child_tree_name;
  char *help_key;

 private:
  TraceConfigItem *appendItem();
};

// "<name> (Core <core>)" into buffer (size bytes, cut to fit).
void TraceConfigItems_CoreItemName(const char *name, int core, char *buffer, u32 size);
// The same text as a new string.
char *coreItemName(const char *name, int core);
// A new copy of text cut right after its one unsigned number (C prefixes),
// white space around it allowed; NULL when text is not such a number.
char *normalizeNumberText(const char *text);

bool TraceConfigItems_Populate(TraceConfigItems *list, const TraceConfigDescription *description);
bool TraceConfigItems_FromStruct(TraceConfigItems *list, u32 group, const void *data,
                                 const TraceConfigDescription *description);
bool TraceConfigItems_ToStruct(const TraceConfigItems *list, u32 group, void *data,
                               const TraceConfigDescription *description);

#endif
