// Fuzzes the configuration-item operations on lists as a peer may send them:
// any type, missing values, choices with fewer codes than texts, duplicate
// names. The input is cut into items by a small byte format; then every
// getter, the copies, the comparison and the merge run over the list.
#include <stdint.h>

#include <string>
#include <vector>

#include "gen_alloc.h"
#include "gen_string.h"
#include "genout.h"
#include "trace_config_items.h"

namespace {

void quiet(int, const char *, va_list) {}

struct Reader {
  const uint8_t *data;
  size_t size;
  size_t at = 0;
  bool more() const { return at < size; }
  uint8_t byte() { return at < size ? data[at++] : 0; }
  // A text of up to 15 bytes, or NULL.
  char *text() {
    uint8_t head = byte();
    if (head == 0xFF) return NULL;
    std::string value;
    for (int n = head & 15; n > 0 && more(); n--) value += (char)byte();
    return gen_strdup(value.c_str());
  }
};

void add_item(TraceConfigItems *list, Reader *in) {
  uint8_t head = in->byte();
  char *name = in->text();
  char *value = in->text();
  TraceConfigItem *item = list->addItem(head % 6, name, value, head & 0x80);
  gen_free_hook(name);
  gen_free_hook(value);
  u32 choices = in->byte() % 5;
  if (choices == 0) return;
  item->choices = (char **)gen_calloc_hook(choices, sizeof(char *));
  item->num_choices = choices;
  for (u32 i = 0; i < choices; i++) item->choices[i] = in->text();
  u32 codes = in->byte() % (choices + 1);
  if (codes == 0) return;
  item->choice_ints = (u32 *)gen_calloc_hook(codes, sizeof(u32));
  item->num_choice_ints = codes;
  for (u32 i = 0; i < codes; i++) item->choice_ints[i] = in->byte();
}

void exercise(TraceConfigItems *list, const char *name) {
  list->getBool(name);
  list->getNum(name);
  list->getString(name);
  list->getChoiceInt(name);
  list->isValidChoice(name, "On");
  list->getBoolForCore(name, 1);
  list->setChoiceInt(name, 3);
  list->requirementMet(list->findItem(name) != NULL ? list->findItem(name) : &list->items[0]);
  char *number = normalizeNumberText(list->findItem(name)->value);
  gen_free_hook(number);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  gen_output_hook = quiet;
  Reader in = {data, size};
  TraceConfigItems list;
  while (in.more() && list.num < 64) add_item(&list, &in);
  for (u32 i = 0; i < list.num; i++) exercise(&list, list.items[i].name);
  TraceConfigItems copy;
  copy = list;
  if (!copy.equals(list) && list.num != 0) {
    // Duplicate names may pair an item with its namesake of another type.
    bool duplicates = false;
    for (u32 i = 0; i < list.num && !duplicates; i++) duplicates = list.findItem(list.items[i].name) != &list.items[i];
    if (!duplicates) __builtin_trap();
  }
  copy.merge(list);
  list.merge(copy);
  if (list.num > 0) list.removeItem(list.items[0].name);
  return 0;
}
