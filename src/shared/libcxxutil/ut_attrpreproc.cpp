/*
 * Works through one directive line at a time: the line is split into a name and arguments, and the
 * name picks the action. Conditionals form a stack whose innermost entry tells whether the lines
 * that follow are hidden. Conditions go to the evaluator, which calls back for macro values and
 * functions; the path of an include or a file test goes through macro substitution. Both can
 * exceed a limit, which is not returned but left in limit_ until the next directive clears it, so
 * a caller has to look at it after each directive.
 */
#include "ut_attrpreproc.h"

#include <string.h>

#include "gen_alloc.h"
#include "gen_cwd.h"
#include "gen_number.h"
#include "gen_string.h"
#include "gen_viewpath.h"
#include "genout.h"
#include "ut_attrclient.h"
#include "ut_attrscan.h"

namespace {

// The arguments of a directive: the text after its name, trailing blanks cut.
char *directive_args(const char *afterName) { return gen_strndup(afterName, (int)(attrTrimEnd(afterName) - afterName)); }

// The path between the first pair of double quotes, else between the first
// '<' and the next '>'; NULL when there is none.
char *include_argument(const char *args) {
  const char *open = strchr(args, '"');
  const char *close = open ? strchr(open + 1, '"') : nullptr;
  // A lone quote has no partner and falls through to the angle form, so <a"b> still yields a"b.
  if (close == nullptr) {
    open = strchr(args, '<');
    close = open ? strchr(open + 1, '>') : nullptr;
  }
  if (close == nullptr) return nullptr;
  return gen_strndup(open + 1, (int)(close - open - 1));
}

// Every occurrence of reference in path replaced by value, left to right,
// going on after the inserted text; path is taken over. A result longer than
// limit is not built: *tooLong is set and path comes back unchanged.
char *replace_all(char *path, const char *reference, const char *value, size_t limit, bool *tooLong) {
  // The reference must not be empty, because both scans move on by its length. A NULL value means
  // there is nothing to put in, and the reference stays in the path.
  if (value == nullptr || strstr(path, reference) == nullptr) return path;
  size_t refLength = strlen(reference), valueLength = strlen(value), length = strlen(path);
  // The first pass only measures, so an oversized result is never allocated. When the value is
  // shorter than the reference the unsigned difference wraps, but the sum still comes out right:
  // "${A}/x" has 6 characters, and with the value "b" it becomes 6 + 1 - 4 = 3.
  for (const char *hit = path; (hit = strstr(hit, reference)) != nullptr; hit += refLength) {
    length += valueLength - refLength;
    if (length > limit) {
      *tooLong = true;
      return path;
    }
  }
  UTString result;
  const char *p = path;
  for (const char *hit; (hit = strstr(p, reference)) != nullptr; p = hit + refLength) {
    result.append(p, (int)(hit - p));
    result += value;
  }
  result += p;
  gen_free_hook(path);
  return gen_strdup(result.text());
}

const char kPathTooLong[] = "a path grew too long through its macros";

// NULL and empty text count as 0, so a command without output makes its condition false.
u32 read_number(const char *text) {
  if (text == nullptr || *text == '\0') return 0;
  return gen_strtoul(text, nullptr, 0);
}

}  // namespace

// outer->effective already includes everything further out, so one look at the next level is
// enough. anyTaken follows the condition alone, even inside a hidden outer branch; nothing shows
// there because effective stays 0.
void ut_simple_preprocessor_cond::set_branch(u8 v) {
  active = v;
  effective = v && (outer == nullptr || outer->effective);
  anyTaken |= v;
}

// At most one branch of a chain is taken: after a true if, an elif that is also true gets 0 here.
void ut_simple_preprocessor_cond::begin_elif(u8 v) { set_branch(v && !anyTaken); }

// The else sets anyTaken if no earlier branch did, so the choice is settled after it in either
// case.
void ut_simple_preprocessor_cond::begin_else() {
  set_branch(!anyTaken);
  elseSeen = 1;
}

simple_preprocessor *simple_preprocessor::create(u8 directiveChar, MacroTable *parent, AttrClient *client) {
  return new simple_preprocessor(directiveChar, parent, client);
}

// The evaluator gets this object as its client, for names and functions. Only the object's own
// macro table is created here and deleted with it; the parent table and the client are borrowed
// and must outlive it.
simple_preprocessor::simple_preprocessor(u8 directiveChar, MacroTable *parent, AttrClient *client)
    : directiveChar_(directiveChar), evaluator_(this), client_(client), ownMacros_(new MacroTable),
      parentMacros_(parent) {}

// Only the innermost open conditional is reported, but the whole stack is freed.
simple_preprocessor::~simple_preprocessor() {
  if (conditions_) {
    const char *line = conditions_->text.text();
    report("unclosed if or ifdef, opened on line:\n\t\"%.*s%s\".", gen_quote_length(line), line, gen_quote_rest(line));
  }
  while (conditions_) {
    ut_simple_preprocessor_cond *outer = conditions_->outer;
    delete conditions_;
    conditions_ = outer;
  }
  gen_free_hook(includePath_);
  delete ownMacros_;
}

void simple_preprocessor::define_macro(const char *name, const char *value) { ownMacros_->define(name, value); }

// Only the file's own definition goes away. A macro of the same name in the parent table or the
// client is visible again afterwards.
void simple_preprocessor::undefine_macro(const char *name) { ownMacros_->undefine(name); }

bool simple_preprocessor::is_skipping() { return conditions_ && !conditions_->effective; }

void simple_preprocessor::push_cond(u8 v, const char *line) {
  ut_simple_preprocessor_cond *cond = new ut_simple_preprocessor_cond;
  cond->outer = conditions_;
  cond->set_branch(v);
  cond->text = line;
  conditions_ = cond;
}

// True when an elif can no longer be chosen, because the whole conditional is hidden or an earlier
// branch was taken. Its expression is then evaluated quietly.
bool simple_preprocessor::branch_decided() const {
  return conditions_ && ((conditions_->outer && !conditions_->outer->effective) || conditions_->anyTaken);
}

// Setting the counter to 0 starts the counting in report(), and -1 ends it. A limit met while
// substituting a path inside the expression is already in limit_, so the evaluator's own limit is
// copied only when there is one.
u32 simple_preprocessor::evaluate(const char *args, u8 quiet) {
  expressionReports_ = 0;
  u32 value = evaluator_.evaluate(args, quiet);
  expressionReports_ = -1;
  if (*evaluator_.limit_exceeded()) limit_ = evaluator_.limit_exceeded();
  return value;
}

bool simple_preprocessor::include(const char *args, bool many) {
  char *path = include_argument(args);
  if (path == nullptr || *path == '\0') {
    gen_free_hook(path);
    return false;
  }
  // The request replaces the path of the previous include, which stays readable through
  // include_path() until then.
  gen_free_hook(includePath_);
  includePath_ = substitute_dirs(path);
  includePending_ = true;
  includeMany_ = many;
  return true;
}

// False means that the line is no legal directive. A stray endif or surplus tokens are reported
// too, yet the answer is still true.
bool simple_preprocessor::process_directive(const char *line) {
  // An include request lasts only until the next directive, so the caller must pick it up before
  // passing in another line.
  includePending_ = includeMany_ = false;
  limit_ = "";
  // The cast makes both sides plain char; without it a directive character above 127 would not
  // match where char is signed.
  bool legal = line[0] == (char)directiveChar_;
  if (legal) {
    const char *nameStart = attrSkipBlanks(line + 1);
    const char *nameEnd = attrScanIdent(nameStart);
    UTString name(nameStart, (int)(nameEnd - nameStart));
    char *args = directive_args(nameEnd);
    legal = false;
    bool skipping = is_skipping();
    const char *n = name.text();
    if (strcmp(n, "include") == 0 || strcmp(n, "include_many") == 0) {
      legal = include(args, strcmp(n, "include_many") == 0);
    } else if (strcmp(n, "if") == 0) {
      // A conditional is pushed even while lines are hidden. Otherwise the endif of a nested
      // hidden block would close the outer one.
      push_cond(evaluate(args, skipping) != 0, line);
      legal = true;
    } else if (strcmp(n, "ifdef") == 0) {
      const char *start = attrSkipBlanks(args);
      char *ident = attrCopyIdent(start);
      push_cond(lookup_macro(ident, 0) != nullptr, line);
      check_trailing(attrScanIdent(start));
      gen_free_hook(ident);
      legal = true;
    } else if (strcmp(n, "elif") == 0 || strcmp(n, "elsif") == 0 || strcmp(n, "elseif") == 0) {
      // An elif after the else of its conditional is reported; the choice
      // is decided by then, so the lines after it are hidden.
      if (conditions_ == nullptr || conditions_->elseSeen) report("unexpected directive: elif");
      if (conditions_) conditions_->begin_elif(evaluate(args, branch_decided()) != 0);
      legal = true;
    } else if (strcmp(n, "else") == 0) {
      if (conditions_ == nullptr || conditions_->elseSeen) report("unexpected directive: else");
      else conditions_->begin_else();
      legal = true;
    } else if (strcmp(n, "endif") == 0) {
      if (conditions_ == nullptr) {
        report("unexpected directive: endif");
      } else {
        ut_simple_preprocessor_cond *outer = conditions_->outer;
        delete conditions_;
        conditions_ = outer;
      }
      legal = true;
    } else if (strcmp(n, "define") == 0 || strcmp(n, "eval") == 0) {
      legal = true;
      if (!skipping) {
        args[attrFindComment(args) - args] = '\0';
        const char *start = attrSkipBlanks(args);
        const char *end = attrScanIdent(start);
        legal = end != start;
        UTString macro(start, (int)(end - start));
        const char *value = attrSkipBlanks(end);
        // The second letter tells eval from define. The result is stored as hexadecimal text: 15
        // becomes "0xf", so a text comparison with "15" fails although the number is the same.
        if (legal && n[1] == 'v') {
          char *hex = gen_strprintf("0x%x", evaluate(value, 0));
          define_macro(macro.text(), hex);
          gen_free_hook(hex);
        } else if (legal) {
          define_macro(macro.text(), value);
        }
      }
    } else if (strcmp(n, "undef") == 0) {
      legal = true;
      if (!skipping) {
        const char *start = attrSkipBlanks(args);
        char *ident = attrCopyIdent(start);
        undefine_macro(ident);
        check_trailing(attrScanIdent(start));
        gen_free_hook(ident);
      }
    } else if (strcmp(n, "info") == 0 || strcmp(n, "echo") == 0 || strcmp(n, "warning") == 0 ||
               strcmp(n, "error") == 0) {
      legal = true;
      if (!skipping) {
        if (n[0] == 'w') gen_warning("%s", args);
        else if (n[0] == 'e' && n[1] == 'r') gen_error("%s", args);
        else gen_info("%s", args);
      }
    }
    gen_free_hook(args);
  }
  if (!legal) report("illegal directive: \"%.*s%s\"", gen_quote_length(line), line, gen_quote_rest(line));
  return legal;
}

// The file's own macros win over the parent's, and those over the client's. A client macro without
// a value yields "", because NULL means undefined to the callers.
const char *simple_preprocessor::lookup_macro(const char *name, u8 complain) {
  const char *value = nullptr;
  if (name) {
    value = ownMacros_->lookup(name);
    if (value == nullptr && parentMacros_) value = parentMacros_->lookup(name);
    if (value == nullptr && AttrClient::isDefined(client_, name)) {
      value = AttrClient::valueOf(client_, name);
      if (value == nullptr) value = "";
    }
  }
  if (value == nullptr && complain)
    report("macro not defined(%.*s%s) ...", gen_quote_length(name), name ? name : "", gen_quote_rest(name));
  return value;
}

const char *simple_preprocessor::lookup_macro_str(const UTString *name, u8 complain) {
  return lookup_macro(name ? name->text() : nullptr, complain);
}

const char *simple_preprocessor::identifier_value(const char *name, u8 skipping) {
  return lookup_macro(name, !skipping);
}

// The first argument must name a macro. Each other one is taken as a macro if it is defined and as
// literal text if not, and one match is enough: with A defined as "lib64", a prefix test against
// "bin" and "lib" answers 1.
u32 simple_preprocessor::compare_with(i32 argc, char **argv, u8 skipping, bool prefix) {
  const char *value = lookup_macro(argv[0], !skipping);
  if (value == nullptr) return 0;
  for (i32 i = 1; i < argc; i++) {
    const char *other = lookup_macro(argv[i], 0);
    if (other == nullptr) other = argv[i];
    if (prefix ? gen_has_prefix(value, other) : strcmp(value, other) == 0) return 1;
  }
  return 0;
}

u32 simple_preprocessor::call_function(const char *name, i32 argc, char **argv, u8 skipping) {
  struct Function {
    const char *name;
    i32 minArgs, maxArgs;  // maxArgs -1: any number
  };
  static const Function kFunctions[] = {
      {"defined", 1, 1},  {"definedtoval", 2, 2}, {"defined_to_val", 2, 2}, {"notempty", 1, 1},
      {"streq", 2, -1},   {"strpref", 2, -1},     {"strprefix", 2, -1},     {"fileexists", 1, 1},
      {"file_exists", 1, 1}, {"env", 1, 1},       {"eval_cmd", 1, 1},
  };
  const Function *f = nullptr;
  for (const Function &row : kFunctions)
    if (strcmp(row.name, name) == 0) f = &row;
  if (f == nullptr) {
    report("unknown function: %.*s%s", gen_quote_length(name), name, gen_quote_rest(name));
    return 0;
  }
  if (argc < f->minArgs) {
    report("too few arguments %.*s%s", gen_quote_length(name), name, gen_quote_rest(name));
    return 0;
  }
  if (f->maxArgs >= 0 && argc > f->maxArgs) {
    report("too many arguments %.*s%s", gen_quote_length(name), name, gen_quote_rest(name));
    return 0;
  }
  const char *fn = f->name;
  if (strcmp(fn, "defined") == 0) return lookup_macro(argv[0], 0) != nullptr;
  // Plain "defined" has returned above, so this prefix matches only the two spellings of
  // definedtoval. A macro defined as empty text equals 0 here, while an undefined one equals
  // nothing.
  if (strncmp(fn, "defined", 7) == 0) {
    const char *value = lookup_macro(argv[0], 0);
    return value && read_number(value) == read_number(argv[1]);
  }
  if (strcmp(fn, "notempty") == 0) {
    const char *value = lookup_macro(argv[0], 0);
    return value && *value;
  }
  if (strcmp(fn, "streq") == 0) return compare_with(argc, argv, skipping, false);
  if (strncmp(fn, "strpref", 7) == 0) return compare_with(argc, argv, skipping, true);
  // Skipped conditions do not touch the file system or run commands.
  if (skipping) return 0;
  if (strncmp(fn, "file", 4) == 0) {
    char *path = substitute_dirs(gen_strdup(argv[0]));
    u32 readable = V_access(path, 4) == 0;
    gen_free_hook(path);
    return readable;
  }
  if (strcmp(fn, "env") == 0) return read_number(AttrClient::valueOf(client_, argv[0]));
  // The output belongs to this function and is freed once its number is read.
  char *output = AttrClient::runCommand(client_, argv[0]);
  u32 value = read_number(output);
  gen_free_hook(output);
  return value;
}

void simple_preprocessor::report(const char *format, ...) {
  // An expression's macro values may name the same undefined macro or
  // unknown function again and again.
  if (expressionReports_ >= 0 && ++expressionReports_ > kMaxReportsPerExpression) {
    if (expressionReports_ == kMaxReportsPerExpression + 1) gen_error("further messages of this expression left out");
    return;
  }
  va_list args;
  va_start(args, format);
  gen_output_hook(GEN_LEVEL_ERROR, format, args);
  va_end(args);
}

void simple_preprocessor::check_trailing(const char *rest) {
  if (gen_strblank(rest)) return;
  rest = attrSkipBlanks(rest);
  report("Unexpected token(s): %.*s%s\n", gen_quote_length(rest), rest, gen_quote_rest(rest));
}

// Takes over path and returns the string to use instead. The expansion count is reset only here,
// so that it covers all nested levels of one path together.
char *simple_preprocessor::substitute_dirs(char *path) {
  pathExpansions_ = 0;
  return substitute(path, 0);
}

char *simple_preprocessor::replace_dir_macro(char *path, const char *reference, const char *macro,
                                             const char *fallback) {
  // A defined macro overrides the built-in directory. With neither, the reference stays as it is.
  const char *value = lookup_macro(macro, 0);
  bool tooLong = false;
  path = replace_all(path, reference, value ? value : fallback, kMaxPathLength, &tooLong);
  if (tooLong) limit_ = kPathTooLong;
  return path;
}

char *simple_preprocessor::substitute(char *path, int depth) {
  // A macro that refers to itself ends here: each level expands the value again until the depth
  // passes 16.
  if (depth > kMaxPathDepth || strlen(path) > kMaxPathLength) {
    limit_ = depth > kMaxPathDepth ? "macros in a path nested too deeply" : kPathTooLong;
    return path;
  }
  // Every directory reference below contains "_DIR", so other paths skip these searches and the
  // directory lookups.
  if (strstr(path, "_DIR")) {
    path = replace_dir_macro(path, "${__DIR__}", "__DIR__", gen_getcwd());
    path = replace_dir_macro(path, "${__OS_DIR__}", "__OS_DIR__", nullptr);
    if (strstr(path, "_KORVO")) {
      path = replace_dir_macro(path, "${__KORVO_TARGET_DIR__}", "__KORVO_TARGET_DIR__", attr_target_dir());
      path = replace_dir_macro(path, "${__KORVO_DEFAULTS_DIR__}", "__KORVO_DEFAULTS_DIR__", attr_defaults_dir(1));
      path = replace_dir_macro(path, "${__KORVO_DIR__}", "_KORVO_DIR", attr_install_dir(1));
      path = replace_dir_macro(path, "${_KORVO_DIR}", "_KORVO_DIR", attr_install_dir(1));
      // The bare name must come last. Replaced earlier, it would also hit the inside of the two
      // braced forms above and leave a directory between "${" and "}".
      path = replace_dir_macro(path, "_KORVO_DIR", "_KORVO_DIR", attr_install_dir(1));
    } else if (strstr(path, "_TOOLS")) {
      path = replace_dir_macro(path, "${__TOOLS_DEFAULTS_DIR__}", "__TOOLS_DEFAULTS_DIR__", attr_defaults_dir(2));
      path = replace_dir_macro(path, "${__TOOLS_DIR__}", "__TOOLS_DIR__", attr_install_dir(2));
    }
    path = replace_dir_macro(path, "${__TARGET_DIR__}", "__TARGET_DIR__", nullptr);
  }
  // Expands the remaining references from the macro tables. A limit set in a nested call stops
  // this loop too, and so does one left by an earlier path of the same directive.
  for (const char *scan = path; !*limit_;) {
    const char *open = strstr(scan, "${");
    const char *close = open ? strchr(open + 2, '}') : nullptr;
    if (close == nullptr) break;
    UTString reference(open, (int)(close + 1 - open));
    UTString name(open + 2, (int)(close - open - 2));
    const char *value = lookup_macro(name.text(), 0);
    if (value == nullptr) {
      // An unknown reference is kept and passed over: with only B defined as "b", "${A}/${B}"
      // becomes "${A}/b".
      scan = close + 1;
      continue;
    }
    if (++pathExpansions_ > kMaxPathExpansions) {
      limit_ = "too many macros in a path";
      break;
    }
    // The value is expanded in full before it goes in. The copy is needed because substitute()
    // takes over its argument.
    char *expanded = substitute(gen_strdup(value), depth + 1);
    bool tooLong = false;
    // All occurrences of this reference are replaced at once, so "${A}/${A}" counts as one
    // expansion.
    if (!*limit_) path = replace_all(path, reference.text(), expanded, kMaxPathLength, &tooLong);
    gen_free_hook(expanded);
    if (tooLong) limit_ = kPathTooLong;
    // The value was copied and the path is built and scanned again.
    pathBytes_ += strlen(value) + strlen(path);
    // The old path may have been freed by the replacement, so scan must not keep pointing into it.
    // Starting over also finds references that only came about by joining texts; the expansion
    // limit keeps this finite.
    scan = path;
  }
  return path;
}
