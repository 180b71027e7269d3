// The condition evaluator of attribute-file directives: a small C-like
// language of unsigned 32-bit integers. Unlike C, operators of one level
// group to the right ("8 - 4 - 2" is 6), comparisons are unsigned ("-1 > 0"
// holds), and there is no "*", "/", "%" or "~". Identifiers and named
// functions are answered by the client.
#ifndef UT_ATTREVAL_H
#define UT_ATTREVAL_H

#include "gen_types.h"

class UTStringList;

class ut_simple_integer_evaluator_client_interface {
 public:
  // The macro value of an identifier, or NULL.
  virtual const char *identifier_value(const char *name, u8 skipping) = 0;
  // The result of a condition function; arguments are passed as texts.
  virtual u32 call_function(const char *name, i32 argc, char **argv, u8 skipping) = 0;

 protected:
  ~ut_simple_integer_evaluator_client_interface() {}
};

class ut_simple_integer_evaluator {
 public:
  // Nesting of parentheses, unary operators and macro values.
  static const int kMaxDepth = 200;
  // Macro values evaluated for one expression, and their bytes together.
  static const int kMaxExpansions = 10000;
  static const u32 kMaxExpandedBytes = 4u << 20;

  struct token {
    u32 kind;
    u32 level;
    u32 value;   // a number
    char *text;  // a new string for identifiers and strings
    char op[3];  // an operator's characters
  };

  explicit ut_simple_integer_evaluator(ut_simple_integer_evaluator_client_interface *client);

  // The value of the expression; an error gives 0 for the level it occurs at.
  // Only the expression's first failure is told: its message and one "near"
  // message.
  u32 evaluate(const char *text, u8 skipping);
  u32 parse(const char **pos, i32 minLevel, UTStringList *guard, u8 skipping);
  u32 next_token(token *t, const char **pos);
  u32 peek_token(token *t, const char **pos);

  // The limit that the last evaluation exceeded ("" when none).
  const char *limit_exceeded() const { return limit_; }
  // The bytes of macro values read by every evaluation so far.
  u64 bytes_expanded() const { return totalExpandedBytes_; }

 private:
  u32 parse_primary(const char **pos, UTStringList *guard, u8 skipping, bool *ok);
  u32 parse_call(const char *name, const char **pos, u8 skipping, bool *ok);
  u32 identifier(const char *name, UTStringList *guard, u8 skipping, bool *ok);
  void near(const char *at, u8 skipping);
  bool over_limit(const char *what);

  ut_simple_integer_evaluator_client_interface *client_;
  int depth_ = 0;
  int expansions_ = 0;
  u32 expandedBytes_ = 0;
  u64 totalExpandedBytes_ = 0;
  const char *limit_ = "";
  bool failureTold_ = false;
};

#endif
