// Configuration items: a small list searched linearly, names compared
// ignoring ASCII case, values kept as text.
#include "trace_config_items.h"

#include <string.h>

#include "gen_alloc.h"
#include "gen_charclass.h"
#include "gen_exit.h"
#include "gen_format.h"
#include "gen_number.h"
#include "gen_string.h"
#include "genout.h"
#include "trace_config_item_names.h"

namespace {

// Keeps a list of named, typed settings as text and converts it to and from numbers, choice codes
// and binary structs. Values are written by the add and set methods and parsed again by the
// getters, so both sides must agree on the text: a Bool is "On" or "Off", which getBool relies on.
// TraceConfigItems_Populate fills the list from a description, after which
// TraceConfigItems_FromStruct and TraceConfigItems_ToStruct move one group of values between list
// and struct. The ForCore methods form a name for one core and pass it to the plain method. The
// list owns its strings and arrays, and item pointers hold only until it grows, shrinks or is
// cleared.
const char *on_off(u8 on) { return on ? "On" : "Off"; }

// The 0x prefix lets getNum, which parses with base 0, recognise the text as hexadecimal: 255 is
// kept as "0xff". The caller frees the text.
char *num_text(u64 value) { return gen_strprintf("0x%llx", (unsigned long long)value); }

char **copy_choices(u32 count, const char *const *choices) {
  // An empty list is kept as NULL, from which set_choice_list derives a count of 0.
  if (count == 0 || choices == NULL) return NULL;
  char **copy = (char **)gen_calloc_hook(count, sizeof(char *));
  for (u32 i = 0; i < count; i++) copy[i] = gen_strdup(choices[i]);
  return copy;
}

void free_choices(TraceConfigItem *item) {
  // The null test covers an item that has a choice count but no list.
  for (u32 i = 0; item->choices != NULL && i < item->num_choices; i++) gen_free_hook(item->choices[i]);
  gen_free_hook(item->choices);
  item->choices = NULL;
  item->num_choices = 0;
}

void set_choice_list(TraceConfigItem *item, u32 count, const char *const *choices) {
  // The old list is freed before the new one is read, so choices must not be the item's own list.
  free_choices(item);
  item->choices = copy_choices(count, choices);
  item->num_choices = item->choices != NULL ? count : 0;
}

void set_choice_codes(TraceConfigItem *item, u32 count, const u32 *codes) {
  // As with the choice list, codes must not be the item's own table, because that is freed first.
  gen_free_hook(item->choice_ints);
  item->choice_ints = (u32 *)gen_memdup(codes, count * sizeof(u32));
  item->num_choice_ints = item->choice_ints != NULL ? count : 0;
}

void free_item(TraceConfigItem *item) {
  char **texts[] = {&item->name,          &item->config_name,    &item->help_key,      &item->parent,
                    &item->requires_name, &item->requires_value, &item->default_value, &item->value};
  for (char **text : texts) gen_free_hook(*text);
  free_choices(item);
  gen_free_hook(item->choice_ints);
  // Zeroing leaves a blank slot without stale pointers, which merge refills through copy_item.
  memset(item, 0, sizeof(*item));
}

void copy_item(TraceConfigItem *to, const TraceConfigItem *from) {
  *to = *from;
  // After the struct copy these pointers still belong to the source; each is replaced by a
  // duplicate. Whatever the target held before is overwritten without being freed, so it must be
  // blank.
  char **texts[] = {&to->name,          &to->config_name,    &to->help_key,      &to->parent,
                    &to->requires_name, &to->requires_value, &to->default_value, &to->value};
  for (char **text : texts) *text = gen_strdup(*text);
  // Cleared first because set_choice_list frees the list it finds, which at this point is still
  // the source's.
  to->choices = NULL;
  to->num_choices = 0;
  set_choice_list(to, from->num_choices, from->choices);
  // Dropped for the same reason: set_choice_codes would otherwise free the source's table.
  to->choice_ints = NULL;
  set_choice_codes(to, from->num_choice_ints, from->choice_ints);
}

// The index of the first choice equal to text ignoring case, or -1.
i64 choice_index(const TraceConfigItem *item, const char *text) {
  // Ignoring case, the earliest of several equal choices wins.
  for (u32 i = 0; item->choices != NULL && i < item->num_choices; i++) {
    if (gen_strcaseeq(item->choices[i], text)) return i;
  }
  return -1;
}

// The code of the choice that value names. A peer may send fewer codes than
// choices: a choice without its code counts as no valid choice.
bool choice_code(const TraceConfigItem *item, u32 *code) {
  i64 index = choice_index(item, item->value);
  if (index < 0) return false;
  // Without a code table the position is the code, so the third choice has code 2.
  if (item->num_choice_ints == 0) {
    *code = (u32)index;
    return true;
  }
  // With three choices but codes for two, the third has index 2, which is not below 2, and is
  // refused instead of reading past the table.
  if ((u64)index >= item->num_choice_ints || item->choice_ints == NULL) return false;
  *code = item->choice_ints[index];
  return true;
}

void warn_invalid_choice(const TraceConfigItem *item) {
  // setChoices reports through here as well, so the message names getChoiceInt in both cases.
  gen_warning("TraceConfigItems::getChoiceInt '%.*s%s' has invalid value '%.*s%s'.", gen_quote_length(item->name),
              item->name, gen_quote_rest(item->name), gen_quote_length(item->value), item->value,
              gen_quote_rest(item->value));
}

void set_flag_pair(TraceConfigItem *item, u8 hidden_temporary) {
  // Can only switch the flags on. A later set call passing 0 does not make a hidden item visible
  // again; setHidden and setTemporary do that.
  if (hidden_temporary) item->hidden = item->temporary = 1;
}

u64 read_field(const void *data, u32 offset, u32 size) {
  // Multi-byte fields are copied with memcpy because the offset need not be aligned for their
  // type. The result is in host byte order and zero-extended, so a one-byte 0xFF reads as 255, not
  // -1.
  const u8 *at = (const u8 *)data + offset;
  switch (size) {
    case 1:
      return *at;
    case 2: {
      u16 v;
      memcpy(&v, at, 2);
      return v;
    }
    case 4: {
      u32 v;
      memcpy(&v, at, 4);
      return v;
    }
    case 8: {
      u64 v;
      memcpy(&v, at, 8);
      return v;
    }
  }
  gen_assertf(false, "TraceConfigItems_FromStruct: unsupported size.");
  return 0;
}

void write_field(void *data, u32 offset, u32 size, u64 value) {
  // Keeps the low bytes that fit the field: writing 0x1234 to a one-byte field stores 0x34.
  u8 *at = (u8 *)data + offset;
  switch (size) {
    case 1:
      *at = (u8)value;
      return;
    case 2: {
      u16 v = (u16)value;
      memcpy(at, &v, 2);
      return;
    }
    case 4: {
      u32 v = (u32)value;
      memcpy(at, &v, 4);
      return;
    }
    case 8:
      memcpy(at, &value, 8);
      return;
  }
  gen_assertf(false, "TraceConfigItems_ToStruct: unsupported size.");
}

TraceConfigItem *populate_entry(TraceConfigItems *list, const TraceConfigEntry *entry) {
  // Uses the add methods, so the caller must have checked that the name is not yet taken. String
  // and NoValue items start without a value.
  switch (entry->type) {
    case TCI_BOOL:
      return list->addBool(entry->name, entry->default_value != 0, 0);
    case TCI_STRING:
      return list->addItem(TCI_STRING, entry->name, NULL, 0);
    case TCI_NUM:
      return list->addNum(entry->name, entry->default_value, 0);
    case TCI_CHOICE:
      // A choice's default is a position in its list, not a code. It is checked here because the
      // next statement indexes the list with it.
      gen_assertf(entry->default_value < entry->num_choices, "TraceConfigItems_Populate: default_value out of range.");
      return list->addChoice(entry->name, entry->num_choices, entry->choices, entry->choices[entry->default_value],
                             (const u32 *)entry->choice_codes);
    case TCI_NOVALUE:
      return list->addItem(TCI_NOVALUE, entry->name, NULL, 0);
  }
  gen_assertf(false, "TraceConfigItems_Populate: unsupported type.");
  return NULL;
}

TraceConfigItem *from_struct_choice(TraceConfigItems *list, const TraceConfigEntry *entry, u64 value) {
  for (u32 i = 0; i < entry->num_choices; i++) {
    // The struct holds a code, not a position, so the entry's table is searched for it. With codes
    // {1, 4, 8}, a stored 4 selects the second choice. Without a table nothing matches.
    if (entry->choice_codes == NULL || (u64)(u32)entry->choice_codes[i] != value) continue;
    // The item may offer fewer choices than the description, for example after setChoicesByMask.
    // It then keeps its value and is still returned, so the caller's assertion holds and setChoice
    // prints no warning.
    if (!list->isValidChoice(entry->name, entry->choices[i])) return list->findItem(entry->name);
    return list->setChoice(entry->name, entry->choices[i], entry->num_choices, entry->choices,
                           (const u32 *)entry->choice_codes);
  }
  // No code fits the stored value; the NULL makes the assertion in TraceConfigItems_FromStruct
  // fail.
  gen_warning("Illegal value for \"%s\"", entry->name);
  return NULL;
}

// An add per core always works on the per-core item.
template <typename Operation>
auto on_core_item(const char *name, int core, Operation operation) {
  // The formed name can be freed after the operation, since addItem stores a duplicate of it.
  char *formed = coreItemName(name, core);
  auto result = operation(formed);
  gen_free_hook(formed);
  return result;
}

// A get or set per core works on the per-core item when it exists, else on
// the base item.
template <typename Operation>
auto on_core_or_base(const TraceConfigItems *list, const char *name, int core, Operation operation) {
  char *formed = coreItemName(name, core);
  // If neither item exists the base name is passed on, so a set method that adds missing items
  // creates the base item, not one for the core.
  auto result = operation(list->findItem(formed) != NULL ? formed : name);
  gen_free_hook(formed);
  return result;
}

}  // namespace

TraceConfigItems::TraceConfigItems()
    : num(0), capacity(0), items(NULL), gui_label(NULL), config_file_child_tree_name(NULL), help_key(NULL) {}

TraceConfigItems::~TraceConfigItems() { clear(); }

void TraceConfigItems::clear() {
  // Item contents go before the array. Afterwards the list is as the constructor leaves it and can
  // be filled again.
  for (u32 i = 0; i < num; i++) free_item(&items[i]);
  gen_free_hook(items);
  gen_free_hook(gui_label);
  gen_free_hook(config_file_child_tree_name);
  gen_free_hook(help_key);
  num = capacity = 0;
  items = NULL;
  gui_label = config_file_child_tree_name = help_key = NULL;
}

TraceConfigItems &TraceConfigItems::operator=(const TraceConfigItems &other) {
  if (&other == this) return *this;
  clear();
  if (other.num != 0) {
    // The slots start zeroed, as copy_item needs targets that own nothing. The array has no spare
    // room, so the next added item makes it grow.
    items = (TraceConfigItem *)gen_calloc_hook(other.num, sizeof(TraceConfigItem));
    for (u32 i = 0; i < other.num; i++) copy_item(&items[i], &other.items[i]);
  }
  num = capacity = other.num;
  gui_label = gen_strdup(other.gui_label);
  config_file_child_tree_name = gen_strdup(other.config_file_child_tree_name);
  help_key = gen_strdup(other.help_key);
  return *this;
}

// With duplicate names the earliest item is found and hides the later ones. The pointer refers to
// the array itself and must not be kept across calls that add or remove items.
TraceConfigItem *TraceConfigItems::findItem(const char *name) const {
  for (u32 i = 0; i < num; i++) {
    if (gen_strcaseeq(items[i].name, name)) return &items[i];
  }
  return NULL;
}

TraceConfigItem *TraceConfigItems::appendItem() {
  // Capacity goes 20, 40, 80 and so on. Growing may move the array and so invalidates item
  // pointers obtained earlier.
  if (num == capacity) {
    u32 grown = capacity == 0 ? 20 : capacity * 2;
    items = (TraceConfigItem *)gen_realloc_array(items, grown, sizeof(TraceConfigItem));
    // The added slots are zeroed because callers fill in just some of the fields and rely on the
    // rest being null or 0.
    memset(items + capacity, 0, (grown - capacity) * sizeof(TraceConfigItem));
    capacity = grown;
  }
  return &items[num++];
}

TraceConfigItem *TraceConfigItems::addItem(u32 type, const char *name, const char *value, u8 hidden_temporary) {
  // A duplicate is reported but still added. Lookups by name go on finding the older item.
  if (findItem(name) != NULL)
    gen_warning("TraceConfigItems::addItem: there is already an item named\"%.*s%s\".", gen_quote_length(name), name,
                gen_quote_rest(name));
  TraceConfigItem *item = appendItem();
  item->type = type;
  item->name = gen_strdup(name);
  // Value and default start equal but are separate strings, so changing the value later leaves the
  // default alone.
  item->default_value = gen_strdup(value);
  item->value = gen_strdup(value);
  set_flag_pair(item, hidden_temporary);
  return item;
}

TraceConfigItem *TraceConfigItems::addBool(const char *name, u8 on, u8 hidden_temporary) {
  return addItem(TCI_BOOL, name, on_off(on), hidden_temporary);
}

TraceConfigItem *TraceConfigItems::addString(const char *name, const char *text, u8 hidden_temporary) {
  return addItem(TCI_STRING, name, text, hidden_temporary);
}

TraceConfigItem *TraceConfigItems::addNum(const char *name, u64 value, u8 hidden_temporary) {
  char *text = num_text(value);
  // addItem duplicates the text, so the temporary is freed here.
  TraceConfigItem *item = addItem(TCI_NUM, name, text, hidden_temporary);
  gen_free_hook(text);
  return item;
}

TraceConfigItem *TraceConfigItems::addChoice(const char *name, u32 count, const char *const *choices, const char *value,
                                             const u32 *codes) {
  // The value is not checked against the choices here; getChoiceInt warns later if it names none
  // of them. Without codes an item's code is its position.
  TraceConfigItem *item = addItem(TCI_CHOICE, name, value, 0);
  set_choice_list(item, count, choices);
  if (codes != NULL) set_choice_codes(item, count, codes);
  return item;
}

bool TraceConfigItems::removeItem(const char *name) {
  TraceConfigItem *item = findItem(name);
  if (item == NULL) return false;
  free_item(item);
  // The gap is closed by shifting, which keeps the order: removing index 1 of 5 items moves 3 of
  // them down.
  u32 index = (u32)(item - items);
  memmove(item, item + 1, (num - index - 1) * sizeof(TraceConfigItem));
  num--;
  // The last slot still holds pointers now owned by the slot before it. Zeroing it avoids two
  // owners and keeps unused slots blank for appendItem.
  memset(&items[num], 0, sizeof(TraceConfigItem));
  return true;
}

bool TraceConfigItems::getBool(const char *name) const {
  // A missing item quietly reads as false, while one of another type draws a warning.
  const TraceConfigItem *item = findItem(name);
  if (item == NULL) return false;
  if (item->type != TCI_BOOL) {
    gen_warning("TraceConfigItems::getBool called on non-Bool item \"%s\".", name);
    return false;
  }
  // Any text other than "On", in whatever case, reads as false.
  return gen_strcaseeq(item->value, "On");
}

u64 TraceConfigItems::getNum(const char *name) const {
  const TraceConfigItem *item = findItem(name);
  if (item == NULL) return 0;
  if (item->type != TCI_NUM) {
    gen_warning("TraceConfigItems::getNum called on non-Num item \"%s\".", name);
    return 0;
  }
  // A Num item sent without a value reads as 0, not as a fault.
  if (item->value == NULL) return 0;
  // Base 0 takes the base from the text, so "0x10" and "16" both give 16.
  return gen_strtoull(item->value, NULL, 0);
}

const char *TraceConfigItems::getString(const char *name) const {
  const TraceConfigItem *item = findItem(name);
  if (item == NULL) return NULL;
  // The returned text still belongs to the item and is valid until its value is changed or the
  // item is removed. A Choice gives the text of its choice, not the code.
  if (item->type == TCI_STRING || item->type == TCI_CHOICE) return item->value;
  gen_warning("TraceConfigItems::getString called on non-String non-Choice item \"%s\".", name);
  return NULL;
}

u32 TraceConfigItems::getChoiceInt(const char *name) const {
  const TraceConfigItem *item = findItem(name);
  // 0 is returned for a missing item, a wrong type or an invalid value, so a caller cannot tell
  // these from a choice whose code is 0.
  if (item == NULL) return 0;
  if (item->type != TCI_CHOICE) {
    gen_warning("TraceConfigItems::getChoiceInt called on non-Choice item \"%s\".", name);
    return 0;
  }
  u32 code = 0;
  if (!choice_code(item, &code)) {
    warn_invalid_choice(item);
    return 0;
  }
  return code;
}

bool TraceConfigItems::isValidChoice(const char *name, const char *text) const {
  const TraceConfigItem *item = findItem(name);
  // A missing item accepts everything, which lets from_struct_choice go on to setChoice and have
  // the item added.
  if (item == NULL) return true;
  if (item->type != TCI_CHOICE) return false;
  return choice_index(item, text) >= 0;
}

TraceConfigItem *TraceConfigItems::setBool(const char *name, u8 on, u8 hidden_temporary) {
  TraceConfigItem *item = findItem(name);
  // Setting a missing item adds it, as setNum and setString do too. If the name is taken by an
  // item of another type, NULL comes back and nothing changes.
  if (item == NULL) return addBool(name, on, hidden_temporary);
  if (item->type != TCI_BOOL) return NULL;
  gen_strassign(&item->value, on_off(on));
  set_flag_pair(item, hidden_temporary);
  return item;
}

TraceConfigItem *TraceConfigItems::setNum(const char *name, u64 value, u8 hidden_temporary) {
  TraceConfigItem *item = findItem(name);
  if (item == NULL) return addNum(name, value, hidden_temporary);
  if (item->type != TCI_NUM) return NULL;
  gen_free_hook(item->value);
  item->value = num_text(value);
  set_flag_pair(item, hidden_temporary);
  return item;
}

TraceConfigItem *TraceConfigItems::setString(const char *name, const char *text, u8 hidden_temporary) {
  TraceConfigItem *item = findItem(name);
  if (item == NULL) return addString(name, text, hidden_temporary);
  // A Choice also accepts the text, without a check against its list; setChoice is the checking
  // way.
  if (item->type != TCI_STRING && item->type != TCI_CHOICE) return NULL;
  gen_strassign(&item->value, text);
  set_flag_pair(item, hidden_temporary);
  return item;
}

TraceConfigItem *TraceConfigItems::setChoice(const char *name, const char *text, u32 count, const char *const *choices,
                                             const u32 *codes) {
  TraceConfigItem *item = findItem(name);
  // The list and codes are used just for creating a missing item; an existing one keeps its own.
  // With count 0 there is nothing to choose from, so no item is added.
  if (item == NULL) return count == 0 ? NULL : addChoice(name, count, choices, text, codes);
  if (item->type != TCI_CHOICE) return NULL;
  // Checked against the item's own list, not the caller's choices. A refused text leaves the old
  // value in place.
  if (choice_index(item, text) < 0) {
    gen_warning("TraceConfigItems::setChoice '%.*s%s' is not a vaild value for '%.*s%s'.", gen_quote_length(text), text,
                gen_quote_rest(text), gen_quote_length(name), name, gen_quote_rest(name));
    return NULL;
  }
  gen_strassign(&item->value, text);
  return item;
}

bool TraceConfigItems::setChoiceInt(const char *name, i32 n) {
  TraceConfigItem *item = findItem(name);
  // Unlike setChoice this adds nothing: without choices there is no text to store for a code.
  if (item == NULL || item->type != TCI_CHOICE || item->choices == NULL) return false;
  i64 index = -1;
  if (item->num_choice_ints != 0) {
    // The two counts may differ, so the search stays within the shorter list and any index found
    // is valid in both.
    u32 coded = item->num_choice_ints < item->num_choices ? item->num_choice_ints : item->num_choices;
    for (u32 i = 0; i < coded && index < 0; i++) {
      // With codes {1, 4, 8}, n = 4 gives index 1. The loop condition stops at the first hit, so a
      // repeated code selects its earliest choice.
      if (item->choice_ints[i] == (u32)n) index = i;
    }
  } else if (n >= 0 && (u32)n < item->num_choices) {
    index = n;
  }
  if (index < 0) return false;
  gen_strassign(&item->value, item->choices[index]);
  return true;
}

TraceConfigItem *TraceConfigItems::setChoices(const char *name, u32 count, const char *const *choices,
                                              const char *value, const u32 *codes) {
  TraceConfigItem *item = findItem(name);
  if (item == NULL || item->type != TCI_CHOICE) return NULL;
  // Assigned before the list is replaced, because value may point at one of the item's old
  // choices, which are freed below.
  gen_strassign(&item->value, value);
  gen_strassign(&item->default_value, value);
  set_choice_list(item, count, choices);
  // A null codes leaves the item's earlier code table in place.
  if (codes != NULL) set_choice_codes(item, count, codes);
  u32 code = 0;
  // A value missing from the new choices only causes a warning; the item keeps it and is returned.
  if (!choice_code(item, &code)) warn_invalid_choice(item);
  return item;
}

TraceConfigItem *TraceConfigItems::setChoicesByMask(const char *name, u32 count, const char *const *choices,
                                                    const char *value, const u32 *codes, u64 mask) {
  const char *picked[64];
  u32 picked_codes[64];
  u32 n = 0;
  // Bit i of the mask keeps choice i, and 64 is both the width of the mask and the size of the
  // arrays. Mask 0x5 over three choices keeps the first and third, along with their codes.
  for (u32 i = 0; i < count && i < 64; i++) {
    if ((mask >> i & 1) == 0) continue;
    picked[n] = choices[i];
    if (codes != NULL) picked_codes[n] = codes[i];
    n++;
  }
  // The picked arrays merely borrow the caller's strings, which setChoices duplicates before they
  // go out of scope. A mask that picks nothing empties the item's list and draws the invalid-value
  // warning.
  return setChoices(name, n, picked, value, codes != NULL ? picked_codes : NULL);
}

TraceConfigItem *TraceConfigItems::setHelpKey(const char *name, const char *text) {
  TraceConfigItem *item = findItem(name);
  // A missing item is not added; the NULL result tells the caller. The attribute setters below
  // behave the same way.
  if (item != NULL) gen_strassign(&item->help_key, text);
  return item;
}

void TraceConfigItems::setHelpKeys(const TraceConfigHelpKey *keys, u32 count) {
  // Keys whose name has no item are passed over, since the result is ignored.
  for (u32 i = 0; i < count; i++) setHelpKey(keys[i].name, keys[i].help_key);
}

TraceConfigItem *TraceConfigItems::setHidden(const char *name, u8 on) {
  TraceConfigItem *item = findItem(name);
  // Stores the flag as given, so this can also make an item visible again, which the
  // hidden_temporary arguments cannot.
  if (item != NULL) item->hidden = on;
  return item;
}

TraceConfigItem *TraceConfigItems::setTemporary(const char *name, u8 on) {
  TraceConfigItem *item = findItem(name);
  if (item != NULL) item->temporary = on;
  return item;
}

TraceConfigItem *TraceConfigItems::setDisabled(const char *name, u8 on) {
  TraceConfigItem *item = findItem(name);
  if (item != NULL) item->disabled = on;
  return item;
}

TraceConfigItem *TraceConfigItems::setParent(const char *name, const char *text) {
  TraceConfigItem *item = findItem(name);
  if (item != NULL) gen_strassign(&item->parent, text);
  return item;
}

TraceConfigItem *TraceConfigItems::setConfigName(const char *name, const char *text) {
  TraceConfigItem *item = findItem(name);
  if (item != NULL) gen_strassign(&item->config_name, text);
  return item;
}

bool TraceConfigItems::requirementMet(const TraceConfigItem *item) const {
  if (item->disabled) return false;
  if (item->requires_name == NULL) return true;
  const TraceConfigItem *required = findItem(item->requires_name);
  // An item requiring "Timestamps" to be "On" qualifies while that item has this value. Just one
  // level is checked: whether the required item is disabled or has unmet requirements of its own
  // plays no part.
  return required != NULL && gen_strcaseeq(required->value, item->requires_value);
}

bool TraceConfigItems::anyVisible() const {
  for (u32 i = 0; i < num; i++) {
    // Only the hidden flag counts, so disabled items are visible too. An empty list has none.
    if (!items[i].hidden) return true;
  }
  return false;
}

bool TraceConfigItems::itemDiffers(const TraceConfigItem *a, const TraceConfigItem *b) {
  // Compares the state and the choices on offer, not names, help keys, parents or defaults. The
  // type is left to equals. The counts come first so that the loop below can index both lists.
  if (a->hidden != b->hidden || a->disabled != b->disabled || !gen_strcaseeq(a->value, b->value) ||
      a->num_choices != b->num_choices || a->num_choice_ints != b->num_choice_ints) {
    return true;
  }
  for (u32 i = 0; i < a->num_choices; i++) {
    if (!gen_strcaseeq(a->choices[i], b->choices[i])) return true;
  }
  // Codes are compared byte for byte, and only if there are any.
  return a->num_choice_ints != 0 && memcmp(a->choice_ints, b->choice_ints, a->num_choice_ints * sizeof(u32)) != 0;
}

bool TraceConfigItems::equals(const TraceConfigItems &other) const {
  if (num != other.num) return false;
  for (u32 i = 0; i < num; i++) {
    // Items are matched by name, so two lists in a different order can be equal. The equal counts
    // tested above rule out extra items in the other list as long as names are unique. Labels and
    // the list's own help key are not compared.
    const TraceConfigItem *theirs = other.findItem(items[i].name);
    if (theirs == NULL || theirs->type != items[i].type || itemDiffers(&items[i], theirs)) return false;
  }
  return true;
}

void TraceConfigItems::merge(const TraceConfigItems &other) {
  for (u32 i = 0; i < other.num; i++) {
    TraceConfigItem *mine = findItem(other.items[i].name);
    // When a list is merged into itself, mine can be the very source; freeing it would destroy
    // what is about to be copied.
    if (mine == &other.items[i]) continue;
    if (mine != NULL) {
      // The other list's item replaces this one completely, flags and default included, but in the
      // same slot, so the order stays.
      free_item(mine);
    } else {
      // Appending yields a zeroed slot, which copy_item requires.
      mine = appendItem();
    }
    copy_item(mine, &other.items[i]);
  }
}

TraceConfigItem *TraceConfigItems::addBoolForCore(const char *name, u8 on, u8 hidden_temporary, int core) {
  // Creates an item for this core even when a base item exists; from then on the get and set
  // methods for this core prefer it.
  return on_core_item(name, core, [&](const char *use) { return addBool(use, on, hidden_temporary); });
}
TraceConfigItem *TraceConfigItems::addStringForCore(const char *name, const char *text, u8 hidden_temporary, int core) {
  return on_core_item(name, core, [&](const char *use) { return addString(use, text, hidden_temporary); });
}
TraceConfigItem *TraceConfigItems::addNumForCore(const char *name, u64 value, u8 hidden_temporary, int core) {
  return on_core_item(name, core, [&](const char *use) { return addNum(use, value, hidden_temporary); });
}
TraceConfigItem *TraceConfigItems::addChoiceForCore(const char *name, u32 count, const char *const *choices,
                                                    const char *value, const u32 *codes, int core) {
  return on_core_item(name, core, [&](const char *use) { return addChoice(use, count, choices, value, codes); });
}
TraceConfigItem *TraceConfigItems::setBoolForCore(const char *name, u8 on, u8 hidden_temporary, int core) {
  // Without an item for the core this changes the base item, and thereby the value seen by every
  // core that has none of its own.
  return on_core_or_base(this, name, core, [&](const char *use) { return setBool(use, on, hidden_temporary); });
}
TraceConfigItem *TraceConfigItems::setNumForCore(const char *name, u64 value, u8 hidden_temporary, int core) {
  return on_core_or_base(this, name, core, [&](const char *use) { return setNum(use, value, hidden_temporary); });
}
TraceConfigItem *TraceConfigItems::setStringForCore(const char *name, const char *text, u8 hidden_temporary, int core) {
  return on_core_or_base(this, name, core, [&](const char *use) { return setString(use, text, hidden_temporary); });
}
TraceConfigItem *TraceConfigItems::setChoiceForCore(const char *name, const char *text, u32 count,
                                                    const char *const *choices, const u32 *codes, int core) {
  // If neither item exists and count is not 0, the choice is added under the base name.
  return on_core_or_base(this, name, core,
                         [&](const char *use) { return setChoice(use, text, count, choices, codes); });
}
bool TraceConfigItems::getBoolForCore(const char *name, int core) const {
  // For core 2, "Timestamps (Core 2)" is read if present, otherwise "Timestamps".
  return on_core_or_base(this, name, core, [&](const char *use) { return getBool(use); });
}
u64 TraceConfigItems::getNumForCore(const char *name, int core) const {
  return on_core_or_base(this, name, core, [&](const char *use) { return getNum(use); });
}
const char *TraceConfigItems::getStringForCore(const char *name, int core) const {
  // The result points at the item's value, not at the formed name, so it outlives the freeing of
  // that name.
  return on_core_or_base(this, name, core, [&](const char *use) { return getString(use); });
}
u32 TraceConfigItems::getChoiceIntForCore(const char *name, int core) const {
  return on_core_or_base(this, name, core, [&](const char *use) { return getChoiceInt(use); });
}
TraceConfigItem *TraceConfigItems::setHiddenForCore(const char *name, u8 on, int core) {
  // Without an item of its own for the core, the base item's flag is changed, as in the temporary
  // and disabled variants below.
  return on_core_or_base(this, name, core, [&](const char *use) { return setHidden(use, on); });
}
TraceConfigItem *TraceConfigItems::setTemporaryForCore(const char *name, u8 on, int core) {
  return on_core_or_base(this, name, core, [&](const char *use) { return setTemporary(use, on); });
}
TraceConfigItem *TraceConfigItems::setDisabledForCore(const char *name, u8 on, int core) {
  return on_core_or_base(this, name, core, [&](const char *use) { return setDisabled(use, on); });
}
TraceConfigItem *TraceConfigItems::setChoicesForCore(const char *name, u32 count, const char *const *choices,
                                                     const char *value, const u32 *codes, int core) {
  return on_core_or_base(this, name, core,
                         [&](const char *use) { return setChoices(use, count, choices, value, codes); });
}
TraceConfigItem *TraceConfigItems::setChoicesByMaskForCore(const char *name, u32 count, const char *const *choices,
                                                           const char *value, const u32 *codes, u64 mask, int core) {
  // The mask is applied to the caller's full list, not to the choices the item has at the moment.
  return on_core_or_base(this, name, core,
                         [&](const char *use) { return setChoicesByMask(use, count, choices, value, codes, mask); });
}

void TraceConfigItems_CoreItemName(const char *name, int core, char *buffer, u32 size) {
  // Must give the same spelling as coreItemName, or names built here would not find the items
  // stored under the other.
  gen_snprintf(buffer, size, "%s (%s %d)", name, "Core", core);
}

// For "Timestamps" and core 2 the result is "Timestamps (Core 2)". The caller frees it with
// gen_free_hook.
char *coreItemName(const char *name, int core) { return gen_strprintf("%s (%s %d)", name, "Core", core); }

char *normalizeNumberText(const char *text) {
  if (text == NULL) return NULL;
  while (gen_isspace((unsigned char)*text)) text++;
  char *end = NULL;
  gen_strtoull(text, &end, 0);
  // The end pointer has not moved, so there was no number, as for an empty or blank text.
  if (end == text) return NULL;
  // Only white space may follow the number: "12 " is accepted, "12ab" is refused.
  for (const char *rest = end; *rest != '\0'; rest++) {
    if (!gen_isspace((unsigned char)*rest)) return NULL;
  }
  // Returns the number as it was written, not reformatted: " 0x20 " becomes "0x20". The caller
  // owns the copy.
  return gen_strndup(text, (int)(end - text));
}

bool TraceConfigItems_Populate(TraceConfigItems *list, const TraceConfigDescription *description) {
  if (description == NULL) return false;
  for (u32 i = 0; i < description->num_entries; i++) {
    const TraceConfigEntry *entry = &description->entries[i];
    // Items already in the list keep their values, so a description only fills gaps and may be
    // applied repeatedly.
    if (list->findItem(entry->name) != NULL) continue;
    TraceConfigItem *item = populate_entry(list, entry);
    gen_assertf(item != NULL, "TraceConfigItems_Populate: failed to add item.");
    if (entry->group == TCI_GROUP_HIDDEN || entry->hidden) {
      // Hidden entries are made temporary too, and the continue leaves out their config name and
      // parent.
      item->hidden = item->temporary = 1;
      continue;
    }
    // Hidden but not temporary, unlike the entries above, and it still gets its config name and
    // parent.
    if (gen_strcaseeq(entry->name, TCI_NAME_BUFFER_SIZE)) item->hidden = 1;
    gen_strassign(&item->config_name, entry->config_name);
    gen_strassign(&item->parent, entry->parent);
  }
  // The three list-wide texts are filled in only where unset, so the first description to supply
  // one wins.
  if (list->gui_label == NULL) list->gui_label = gen_strdup(description->gui_label);
  if (list->config_file_child_tree_name == NULL) {
    list->config_file_child_tree_name = gen_strdup(description->config_file_child_tree_name);
  }
  if (list->help_key == NULL) list->help_key = gen_strdup(description->help_key);
  return true;
}

bool TraceConfigItems_FromStruct(TraceConfigItems *list, u32 group, const void *data,
                                 const TraceConfigDescription *description) {
  for (u32 i = 0; i < description->num_entries; i++) {
    const TraceConfigEntry *entry = &description->entries[i];
    // Handles one group per call, because data is the struct of that group alone. Entries without
    // a value or with size 0 have no field to read.
    if (entry->group != group || entry->type == TCI_NOVALUE || entry->size == 0) continue;
    u64 value = read_field(data, entry->offset, entry->size);
    TraceConfigItem *item = NULL;
    switch (entry->type) {
      case TCI_BOOL:
        // Any nonzero field counts as on. The 0 for the flags leaves a hidden item hidden.
        item = list->setBool(entry->name, value != 0, 0);
        break;
      case TCI_NUM:
        item = list->setNum(entry->name, value, 0);
        break;
      case TCI_CHOICE:
        item = from_struct_choice(list, entry, value);
        break;
      default:
        gen_assertf(false, "TraceConfigItems_FromStruct: unsupported type.");
    }
    // Fails if the list has an item of this name but another type, or if a stored choice code is
    // unknown.
    gen_assertf(item != NULL, "TraceConfigItems_FromStruct: failed to add item.");
  }
  return true;
}

bool TraceConfigItems_ToStruct(const TraceConfigItems *list, u32 group, void *data,
                               const TraceConfigDescription *description) {
  for (u32 i = 0; i < description->num_entries; i++) {
    const TraceConfigEntry *entry = &description->entries[i];
    if (entry->group != group || entry->type == TCI_NOVALUE || entry->size == 0) continue;
    // A missing item leaves its field in the struct untouched instead of writing 0, so the
    // caller's preset value survives.
    if (list->findItem(entry->name) == NULL) {
      gen_warning("TraceConfigItems_ToStruct: No Config item with the name \"%s\"", entry->name);
      continue;
    }
    u64 value = 0;
    switch (entry->type) {
      case TCI_BOOL:
        value = list->getBool(entry->name);
        break;
      case TCI_NUM:
        value = list->getNum(entry->name);
        break;
      case TCI_CHOICE:
        // The code is sign-extended, so 0xFFFFFFFF fills an eight-byte field with -1; write_field
        // cuts it down for smaller fields.
        value = (u64)(i64)(i32)list->getChoiceInt(entry->name);
        break;
      default:
        gen_assertf(false, "TraceConfigItems_ToStruct: unsupported type.");
    }
    write_field(data, entry->offset, entry->size, value);
  }
  return true;
}
