/*
 * Evaluates a condition text by precedence climbing: parse reads an operand through parse_primary,
 * then takes operators while their level is at least the one it was given, calling itself for the
 * right side. An identifier's macro value goes through parse again, with the texts now open kept
 * in the guard list. Parts that cannot decide the result are still parsed, so that the position
 * moves on, but with skipping set, which gives identifiers the value 0. evaluate resets the depth,
 * the counts and limit_, so a direct call of parse goes on with the previous state.
 */
#include "ut_attreval.h"

#include <string.h>

#include "gen_alloc.h"
#include "gen_number.h"
#include "gen_string.h"
#include "genout.h"
#include "ut_attrscan.h"
#include "ut_stringlist.h"

namespace {

enum Kind : u32 { END, BAD, IDENT, STRING, NUMBER, LPAREN, RPAREN, OPERATOR, NOT };

const int kMaxArguments = 12;

bool is_operand_kind(u32 kind) { return kind == IDENT || kind == STRING || kind == NUMBER; }

// The operators as text with their levels; two-character ones first.
struct OperatorRow {
  const char *text;
  u32 level;
};
// Tried from the top, so "<<" must stand before "<", or 1 << 3 would read as two "<". A higher
// level binds tighter.
const OperatorRow kOperators[] = {
    {"||", 3}, {"&&", 4}, {"==", 8}, {"!=", 8}, {"<=", 9}, {">=", 9}, {"<<", 10}, {">>", 10}, {",", 1}, {":", 2},
    {"?", 2},  {"|", 5},  {"^", 6},  {"&", 7},  {"<", 9},  {">", 9},  {"+", 11},  {"-", 11},
};

// Clears the text alone; kind, level and op stay readable, which parse relies on after freeing a
// peeked token.
void free_token(ut_simple_integer_evaluator::token *t) {
  gen_free_hook(t->text);
  t->text = nullptr;
}

u32 combine(const char *op, u32 left, u32 right) {
  switch (op[0]) {
    case ',': return right;
    case '|': return op[1] == '|' ? (left || right) : (left | right);
    case '&': return op[1] == '&' ? (left && right) : (left & right);
    case '^': return left ^ right;
    case '=': return left == right;
    case '!': return left != right;
    case '<':
      // Taking the count modulo 32 keeps the shift defined in C++: 1 << 33 gives 2.
      if (op[1] == '<') return left << (right % 32);
      return op[1] == '=' ? left <= right : left < right;
    case '>':
      if (op[1] == '>') return left >> (right % 32);
      return op[1] == '=' ? left >= right : left > right;
    case '+': return left + right;
    case '-': return left - right;
    default: return 0;
  }
}

}  // namespace

ut_simple_integer_evaluator::ut_simple_integer_evaluator(ut_simple_integer_evaluator_client_interface *client)
    : client_(client) {}

u32 ut_simple_integer_evaluator::next_token(token *t, const char **pos) {
  memset(t, 0, sizeof *t);
  const char *p = *pos;
  while (*p == ' ' || *p == '\t') p++;
  const char *start = p;
  if (*p == '\0') {
    t->kind = END;
  } else if (attrIsIdentStart(*p)) {
    p = attrScanIdent(p);
    t->kind = IDENT;
    t->text = gen_strndup(start, (int)(p - start));
  } else if (*p == '"') {
    t->kind = STRING;
    t->text = attrCopyQuoted(p, &p);
  } else if (attrIsDigit(*p)) {
    t->kind = NUMBER;
    t->value = attrParseNumber(p, &p);
    if (p == start) p++;
  } else if (*p == '(' || *p == ')') {
    t->kind = *p++ == '(' ? LPAREN : RPAREN;
  } else if (*p == '!' && p[1] != '=') {
    t->kind = NOT;
    t->level = 13;
    p++;
  } else {
    t->kind = BAD;
    for (const OperatorRow &row : kOperators) {
      size_t n = strlen(row.text);
      if (strncmp(p, row.text, n) == 0) {
        t->kind = OPERATOR;
        t->level = row.level;
        memcpy(t->op, row.text, n);
        p += n;
        break;
      }
    }
    if (t->kind == BAD) p++;
  }
  *pos = p;
  return t->kind;
}

// Scans from a copy of the position, so pos stays put; a text in t is a new string that the caller
// frees.
u32 ut_simple_integer_evaluator::peek_token(token *t, const char **pos) {
  const char *p = *pos;
  return next_token(t, &p);
}

// One failure told per expression, quoting a bounded piece: every level that
// encloses a failure fails too, and each quoting the rest of the text made a
// deep failure's messages grow with the square of its text; a macro that
// fails again on every use would repeat its message as often.
void ut_simple_integer_evaluator::near(const char *at, u8 skipping) {
  if (skipping || *limit_ || failureTold_) return;
  failureTold_ = true;
  gen_error("parse error: near: \"%.*s%s\"", gen_quote_length(at), at, gen_quote_rest(at));
}

// limit_ is message and stop flag in one: once it is non-empty the parse levels return 0, and the
// first limit hit is the one that is told.
bool ut_simple_integer_evaluator::over_limit(const char *what) {
  if (!*limit_) {
    limit_ = what;
    gen_error("parse error: %s", what);
  }
  return true;
}

u32 ut_simple_integer_evaluator::evaluate(const char *text, u8 skipping) {
  UTStringList guard;
  const char *pos = text ? text : "";
  depth_ = 0;
  expansions_ = 0;
  expandedBytes_ = 0;
  limit_ = "";
  failureTold_ = false;
  return parse(&pos, 0, &guard, skipping);
}

// With 2 + 3 << 1 the right side of + is parsed at level 11 and stops at << (level 10), giving 5,
// which the outer loop then shifts to 10. An operator of the same level is taken by the inner
// call, hence the grouping to the right.
u32 ut_simple_integer_evaluator::parse(const char **pos, i32 minLevel, UTStringList *guard, u8 skipping) {
  if (*limit_) return 0;
  if (depth_ >= kMaxDepth) {
    over_limit("expression nested too deeply");
    return 0;
  }
  depth_++;
  const char *mark = attrSkipBlanks(*pos);
  bool ok = true;
  u32 value = parse_primary(pos, guard, skipping, &ok);
  while (ok && !*limit_) {
    token t;
    u32 kind = peek_token(&t, pos);
    free_token(&t);
    if (kind == END || kind == RPAREN || (kind == OPERATOR && t.op[0] == ':')) break;
    if (kind != OPERATOR) {
      ok = false;
      break;
    }
    if ((i32)t.level < minLevel) break;
    mark = attrSkipBlanks(*pos);
    next_token(&t, pos);
    // The right side is walked without looking up its identifiers when the left settles the
    // result, as X in 0 && X, 1 || X and 0 ? X : Y.
    bool skipRight = skipping || (t.op[0] == '?' && value == 0) || (strcmp(t.op, "||") == 0 && value != 0) ||
                     (strcmp(t.op, "&&") == 0 && value == 0);
    u32 right = parse(pos, (i32)t.level, guard, skipRight);
    if (t.op[0] != '?') {
      value = combine(t.op, value, right);
      continue;
    }
    token colon;
    u32 colonKind = next_token(&colon, pos);
    free_token(&colon);
    if (colonKind != OPERATOR || colon.op[0] != ':') {
      ok = false;
      break;
    }
    // Level 2 admits a further ? but leaves a comma to the caller: 0 ? 1 : 1 ? 2 : 3 gives 2.
    u32 otherwise = parse(pos, 2, guard, skipping || value != 0);
    value = value != 0 ? right : otherwise;
  }
  depth_--;
  // A limit abandons the whole expression, not just this level.
  if (*limit_) return 0;
  if (ok) return value;
  near(mark, skipping);
  return 0;
}

u32 ut_simple_integer_evaluator::parse_primary(const char **pos, UTStringList *guard, u8 skipping, bool *ok) {
  token t;
  const char *start = *pos;
  u32 kind = next_token(&t, pos);
  u32 value = 0;
  if (kind == LPAREN) {
    value = parse(pos, 0, guard, skipping);
    token close;
    if (next_token(&close, pos) != RPAREN) *ok = false;
    free_token(&close);
  } else if (kind == NUMBER) {
    value = t.value;
  } else if (kind == OPERATOR && (t.op[0] == '+' || t.op[0] == '-') && t.op[1] == '\0') {
    // Level 12 is above that of the binary operators, so the sign takes one operand: -1 + 2 is
    // (-1) + 2. Negation wraps, -1 being 4294967295.
    value = parse(pos, 12, guard, skipping);
    if (t.op[0] == '-') value = 0u - value;
  } else if (kind == NOT) {
    value = parse(pos, 13, guard, skipping) == 0;
  } else if (kind == IDENT) {
    token after;
    if (peek_token(&after, pos) == LPAREN) {
      next_token(&after, pos);
      value = parse_call(t.text, pos, skipping, ok);
    } else {
      value = identifier(t.text, guard, skipping, ok);
    }
    free_token(&after);
  } else {
    *ok = false;
  }
  free_token(&t);
  if (!*ok) *pos = start;
  return value;
}

u32 ut_simple_integer_evaluator::parse_call(const char *name, const char **pos, u8 skipping, bool *ok) {
  // One slot beyond the maximum stays NULL, which ends the array even with 12 arguments.
  char *argv[kMaxArguments + 1] = {};
  i32 argc = 0;
  token t;
  u32 kind = next_token(&t, pos);
  // Operands separated by ',': a ',' must be followed by another operand.
  while (kind != RPAREN) {
    if (!is_operand_kind(kind)) break;
    if (argc == kMaxArguments) {
      if (!skipping && !failureTold_) gen_error("parse error: too many arguments");
      kind = BAD;
      break;
    }
    // The token's text passes to argv, hence the reset before free_token; numbers go as signed
    // decimals, 4294967295 as "-1". The strings are freed after the call, so the client must copy
    // what it keeps.
    argv[argc++] = kind == NUMBER ? gen_strprintf("%d", (int)t.value) : t.text;
    t.text = nullptr;
    free_token(&t);
    kind = next_token(&t, pos);
    if (kind == RPAREN || kind != OPERATOR || t.op[0] != ',') break;
    kind = next_token(&t, pos);
    if (kind == RPAREN) kind = BAD;
  }
  free_token(&t);
  u32 value = 0;
  if (kind == RPAREN) value = client_->call_function(name, argc, argv, skipping);
  else *ok = false;
  for (i32 i = 0; i < argc; i++) gen_free_hook(argv[i]);
  return value;
}

u32 ut_simple_integer_evaluator::identifier(const char *name, UTStringList *guard, u8 skipping, bool *ok) {
  if (skipping) return 0;
  const char *text = client_->identifier_value(name, skipping);
  if (text == nullptr || *text == '\0') return 0;
  // Each value is scanned whole, however few tokens it holds.
  size_t length = strlen(text);
  // expandedBytes_ stays within the maximum, so the subtraction cannot wrap.
  if (length > kMaxExpandedBytes - expandedBytes_) {
    over_limit("macro values of one expression too long");
    return 0;
  }
  expandedBytes_ += (u32)length;
  totalExpandedBytes_ += length;
  char *end = nullptr;
  u32 number = gen_strtoul(text, &end, 0);
  // A value that is one whole number is answered here, without the guard list or the expansion
  // count.
  if (end != text && *end == '\0') return number;
  // With A defined as B and B as A, evaluating A opens the texts "B" and "A" and then meets "B"
  // again, which ends it here.
  if (guard->findText(text)) {
    if (!failureTold_) gen_error("parse error: infinite recursion");
    *ok = false;
    return 0;
  }
  if (++expansions_ > kMaxExpansions) {
    over_limit("too many macro values in one expression");
    return 0;
  }
  // The value may be freed by a redefinition while it is evaluated.
  UTString copy(text);
  guard->pushBackText(copy.text());
  const char *pos = copy.text();
  u32 value = parse(&pos, 0, guard, skipping);
  guard->popBack();
  return value;
}
