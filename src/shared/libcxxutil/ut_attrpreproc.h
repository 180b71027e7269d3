// The preprocessor of attribute-file directive lines ("%include", "%if",
// "%define" ...): the stack of open conditionals that decides which lines
// the reader passes on, the include a directive asks for, the macros a file
// defines, and the condition functions of the evaluator.
#ifndef UT_ATTRPREPROC_H
#define UT_ATTRPREPROC_H

#include "gen_types.h"
#include "ut_attreval.h"
#include "ut_hookalloc.h"
#include "ut_string.h"

class AttrClient;
class MacroTable;

class ut_simple_preprocessor_interface {
 public:
  virtual ~ut_simple_preprocessor_interface() {}
  virtual void define_macro(const char *name, const char *value) = 0;
  virtual bool process_directive(const char *line) = 0;
  virtual bool is_skipping() = 0;
  virtual bool include_pending() = 0;
  virtual bool include_is_many() = 0;
  virtual const char *include_path() = 0;
  virtual const char *lookup_macro(const char *name, u8 complain) = 0;
  virtual const char *lookup_macro_str(const UTString *name, u8 complain) = 0;
  virtual MacroTable *macro_table() = 0;
};

// One open conditional.
struct ut_simple_preprocessor_cond : public UTHookAllocated {
  u8 active = 0;     // the condition of the current branch
  u8 effective = 0;  // the current branch is in effect, outer ones too
  u8 anyTaken = 0;   // some branch has been taken
  u8 elseSeen = 0;
  ut_simple_preprocessor_cond *outer = nullptr;
  UTString text;  // the directive line that opened it

  void set_branch(u8 v);
  void begin_elif(u8 v);
  void begin_else();
};

class simple_preprocessor : public ut_simple_preprocessor_interface,
                            public ut_simple_integer_evaluator_client_interface,
                            public UTHookAllocated {
 public:
  // Macro values met while one path is substituted, one inside the other.
  static const int kMaxPathDepth = 16;
  // The length a substituted path may reach.
  static const u32 kMaxPathLength = 65536;
  // Macro values substituted into one path.
  static const int kMaxPathExpansions = 1000;
  // Messages about names and functions that one expression tells; the rest
  // are left out with one line that says so.
  static const int kMaxReportsPerExpression = 8;

  static simple_preprocessor *create(u8 directiveChar, MacroTable *parent, AttrClient *client);
  simple_preprocessor(u8 directiveChar, MacroTable *parent, AttrClient *client);
  // Reports a conditional still open.
  ~simple_preprocessor() override;

  void define_macro(const char *name, const char *value) override;
  void undefine_macro(const char *name);
  bool process_directive(const char *line) override;
  bool is_skipping() override;
  bool include_pending() override { return includePending_; }
  bool include_is_many() override { return includeMany_; }
  const char *include_path() override { return includePath_; }
  const char *lookup_macro(const char *name, u8 complain) override;
  const char *lookup_macro_str(const UTString *name, u8 complain) override;
  MacroTable *macro_table() override { return ownMacros_; }

  const char *identifier_value(const char *name, u8 skipping) override;
  u32 call_function(const char *name, i32 argc, char **argv, u8 skipping) override;

  // A path with directory macros replaced; takes ownership of path.
  char *substitute_dirs(char *path);
  void report(const char *format, ...) GEN_PRINTF(2, 3);
  void check_trailing(const char *rest);

  // The limit that the last directive exceeded ("" when none); the reader
  // reports it with the file and line and stops.
  const char *limit_exceeded() const { return limit_; }
  // The bytes of paths and condition values built from macros so far.
  u64 bytes_expanded() const { return pathBytes_ + evaluator_.bytes_expanded(); }

 private:
  void push_cond(u8 v, const char *line);
  bool branch_decided() const;
  bool include(const char *args, bool many);
  u32 evaluate(const char *args, u8 quiet);
  char *substitute(char *path, int depth);
  char *replace_dir_macro(char *path, const char *reference, const char *macro, const char *fallback);
  u32 compare_with(i32 argc, char **argv, u8 skipping, bool prefix);

  u8 directiveChar_;
  bool includePending_ = false;
  bool includeMany_ = false;
  char *includePath_ = nullptr;
  ut_simple_preprocessor_cond *conditions_ = nullptr;
  ut_simple_integer_evaluator evaluator_;
  AttrClient *client_;
  MacroTable *ownMacros_;
  MacroTable *parentMacros_;
  const char *limit_ = "";
  // Reports told by the expression being evaluated, or -1 outside one.
  int expressionReports_ = -1;
  int pathExpansions_ = 0;
  u64 pathBytes_ = 0;
};

#endif
