// Checkpoints of the register records and shadow memory, for trials that
// may be taken back: gap reconstruction tries both ways of a branch it
// cannot decide.
#include "trace_cpu_bridge.h"

// The parentheses in new Checkpoint() zero the plain fields, so next starts NULL, aid_changed 0
// and every save unsaved.
Checkpoint *TraceCpuBridge::createCheckpoint() {
  Checkpoint *c = new Checkpoint();
  c->bridge = this;
  c->saves.resize(num_register_records);
  return c;
}

void TraceCpuBridge::activateCheckpoint(Checkpoint *c) {
  active_checkpoint = c;
  shadow.setJournal(c != NULL ? &c->memory : NULL);
}

// Keeps only the value before the first write of the step, while noteRegister overwrites its half
// on each call: for a register going 5, 7, 9 the checkpoint ends with old 5 and new 9. The slot
// index is a pointer difference, so r must point into register_records.
void TraceCpuBridge::saveRegister(const TraceRegisterRecord *r) {
  if (active_checkpoint == NULL) return;
  RegisterSave &save = active_checkpoint->saves[r - register_records];
  if (save.saved) return;
  save.saved = 1;
  save.old_value = r->value;
  save.old_valid = r->valid;
}

void TraceCpuBridge::noteRegister(const TraceRegisterRecord *r) {
  if (active_checkpoint == NULL) return;
  RegisterSave &save = active_checkpoint->saves[r - register_records];
  save.new_value = r->value;
  save.new_valid = r->valid;
}

void TraceCpuBridge::enterAddressSpace(u64 aid) {
  plugin->switchAddressSpace(aid);
  if (aid == current_aid) return;
  current_aid = aid;
  sendReset();
}

// Later steps go first, since their old values are the state this step left behind.
void TraceCpuBridge::undoCheckpoint(Checkpoint *c) {
  if (c->next != NULL) undoCheckpoint(c->next);
  // Both bounds are tested because the records may have been rebuilt with another count since the
  // checkpoint was made.
  for (u32 n = 0; n < c->saves.size() && n < num_register_records; n++) {
    if (!c->saves[n].saved) continue;
    register_records[n].value = c->saves[n].old_value;
    register_records[n].valid = c->saves[n].old_valid;
    register_records[n].stamp = 0;
  }
  ShadowJournal &memory = c->memory;
  if (memory.saved_pages) {
    // The present shadow memory is kept aside before the saved one is swapped in, so that
    // redoCheckpoint can swap it back.
    memory.replaced_pages.reset(new TraceShadowMemory);
    memory.replaced_pages->swap(shadow);
    shadow.swap(*memory.saved_pages);
    memory.saved_pages.reset();
  }
  shadow.undo(&memory);
  if (c->aid_changed) enterAddressSpace(c->old_aid);
}

void TraceCpuBridge::redoCheckpoint(Checkpoint *c) {
  for (u32 n = 0; n < c->saves.size() && n < num_register_records; n++) {
    if (!c->saves[n].saved) continue;
    register_records[n].value = c->saves[n].new_value;
    register_records[n].valid = c->saves[n].new_valid;
  }
  ShadowJournal &memory = c->memory;
  if (memory.replaced_pages) {
    memory.saved_pages.reset(new TraceShadowMemory);
    memory.saved_pages->swap(shadow);
    shadow.swap(*memory.replaced_pages);
    memory.replaced_pages.reset();
  } else {
    shadow.redo(&memory);
  }
  // Comes after registers and shadow memory, so a "Reset" sent from here meets the restored state.
  if (c->aid_changed) enterAddressSpace(c->new_aid);
  if (c->next != NULL) redoCheckpoint(c->next);
}

// A loop, not recursion: chains may be long.
void TraceCpuBridge::destroyCheckpoint(Checkpoint *c) {
  while (c != NULL) {
    Checkpoint *next = c->next;
    delete c;
    c = next;
  }
}
