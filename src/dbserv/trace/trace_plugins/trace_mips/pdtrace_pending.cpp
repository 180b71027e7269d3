// Which load a data value belongs to: the pending count of a sync, values
// set aside for the loads pending at it, and the data orders kept in step
// as values are used (the rule is stated in pdtrace_pending.h).
#include "pdtrace_pending.h"

#include "gen_format.h"

namespace {

// A load's or store's frame carries its own value, never another's.
bool carriesOwnValue(const TraceFrame &tf) { return pdtraceIsLoadOrStore(tf.inscomp); }

// Adds a TMOAS piece to the word being joined; true once the word is whole
// and a SYNC word (any other whole word is dropped).
bool joinSyncPiece(const TraceFrame &e, u32 bits, u64 *word) {
  *word = *word << bits | e.tpm_ad;
  if (!e.tpm_tend) return false;
  if ((*word & PDTRACE_TMOAS_SYNC) != 0) return true;
  *word = 0;
  return false;
}

}  // namespace

void PDtracePendingValues::arrive(TraceFrame *tf) {
  if (!tf->has_tdd) return;
  if (!tf->tdd_tend) {
    tf->data_order = PDTRACE_DATA_ORDER_UNKNOWN;
    return;
  }
  // The pieces of one value come one after another.
  for (size_t i = 0; i < queue_->size(); ++i) {
    TraceFrame &e = (*queue_)[i];
    if (!e.has_tdd) continue;
    if (!firstPieceWaits(e)) return;
    e.data_order = tf->data_order;
    orders_changed_ = true;
  }
}

bool PDtracePendingValues::readCount(const TraceFrame &ipc, u32 piece_bits) {
  u64 word = 0;
  bool whole = false;
  if (ipc.has_tpm && ipc.tpm_tend) {
    whole = joinSyncPiece(ipc, piece_bits, &word);
  } else {
    // The count lies in the first piece, which may be the frame's own.
    if (ipc.has_tpm) word = ipc.tpm_ad;
    for (size_t i = queue_->size(); i-- > 0 && !whole;) {
      const TraceFrame &e = (*queue_)[i];
      whole = !e.ttype_used && e.has_tpm && joinSyncPiece(e, piece_bits, &word);
    }
  }
  if (whole) *pending_ = (u8)pdtracePendingCount(word);
  return whole;
}

void PDtracePendingValues::setAside(TraceFrame *tf) {
  setAsideAtFront(tf);
  bool found = true;
  while (*pending_ > 0 && found) {
    found = false;
    for (size_t i = queue_->size(); i-- > 0 && !found;) {
      const TraceFrame &e = (*queue_)[i];
      found = !e.ttype_used && e.has_tdd && e.tdd_tend && e.data_order == 0;
      if (!found) continue;
      setAsideValue(i);
      --*pending_;
      used(i + 1);
    }
  }
}

bool PDtracePendingValues::setAsideAtFront(TraceFrame *e) {
  if (*pending_ == 0 || !e->has_tdd || e->ttype_used) return false;
  if (carriesOwnValue(*e) && (e->data_order == PDTRACE_DATA_ORDER_UNKNOWN || e->data_order >= *pending_))
    return false;
  if (e->tdd_tend) --*pending_;
  setAsidePiece(e);
  return true;
}

void PDtracePendingValues::setAsideBeforeSyncPc(TraceFrame *e) {
  if (e->has_tdd && e->tdd_tend && *pending_ > 0) --*pending_;
  e->ttype_used = 1;
  e->has_tdd = e->tdd_tend = e->has_tda = e->tda_tend = 0;
}

// Only values can be older than a used one and still wait: the loads
// before its user have taken theirs.
void PDtracePendingValues::used(size_t from) {
  for (size_t j = from; j < queue_->size(); ++j) {
    TraceFrame &e = (*queue_)[j];
    if (!e.has_tdd || (i32)e.data_order <= 0) continue;
    --e.data_order;
    orders_changed_ = true;
    if (*texts_on_) {
      char text[48];
      gen_snprintf(text, sizeof text, "Decrement data order TF #%d", (int)e.id);
      output_->optionalDebugText(text);
    }
  }
}

void PDtracePendingValues::traceEnds() {
  for (; *pending_ > 0; --*pending_) used(0);
}

// The value whose last piece is entry i, with its earlier pieces in older
// entries: none of them may be taken for a later load's value.
void PDtracePendingValues::setAsideValue(size_t i) {
  setAsidePiece(&(*queue_)[i]);
  for (size_t j = i + 1; j < queue_->size(); ++j) {
    TraceFrame &e = (*queue_)[j];
    if (!e.has_tdd) continue;
    if (e.ttype_used || e.tdd_tend) break;
    setAsidePiece(&e);
  }
}

// A load's or store's own frame loses the piece and waits for its own
// value; any other frame's data is used.
void PDtracePendingValues::setAsidePiece(TraceFrame *e) {
  if (!carriesOwnValue(*e)) {
    e->ttype_used = 1;
    return;
  }
  e->has_tdd = e->tdd_tend = e->tdd_tmode = 0;
  e->tdd_ad = 0;
  e->data_order = 0;
}
