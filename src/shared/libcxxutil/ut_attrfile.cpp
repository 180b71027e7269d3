/*
 * Reads attribute files into a tree of nodes and writes the tree out again. parseInto creates the
 * reader for one file, and parseStatements takes its tokens, finds the node meant by dots and
 * braces, and passes what follows = or += to parseValue, which sorts it into string, list or
 * scalar. The parse methods share reader_, which exists during parseInto alone. A syntax error
 * sets parseError_ and travels back as false, while values stored before it stay in the tree.
 * Macros have to be defined before the parse, since the reader is handed macros_ when it is made.
 */
#include "ut_attrfile.h"

#include <errno.h>
#include <string.h>

#include "gen_alloc.h"
#include "gen_cwd.h"
#include "gen_file.h"
#include "gen_number.h"
#include "gen_string.h"
#include "genout.h"
#include "ut_attrclient.h"
#include "ut_attrreader.h"
#include "ut_attrscan.h"
#include "ut_string.h"

namespace {

// 1 or 0 for a boolean word (first letters, case ignored; a word that
// begins with 'f' only when it is "false"), -1 for any other word.
int boolean_word(const char *word) {
  if (word[0] == 'f' || word[0] == 'F') return gen_strcaseeq(word, "false") ? 0 : -1;
  if (gen_has_prefix_nocase(word, "no")) return 0;
  if (gen_has_prefix_nocase(word, "off")) return 0;
  if (gen_has_prefix_nocase(word, "on")) return 1;
  if (gen_has_prefix_nocase(word, "true")) return 1;
  if (gen_has_prefix_nocase(word, "yes")) return 1;
  return -1;
}

// The result is a shift count: 4K becomes 4 << 10 = 4096; 0 leaves the number as it is.
int size_shift(char suffix) {
  if (suffix == 'K' || suffix == 'k') return 10;
  if (suffix == 'M' || suffix == 'm') return 20;
  return 0;
}

// The reader leaves the opening quote on a token until unquote is called, which is how a quoted
// "5" stays a string while a bare 5 becomes a number.
bool is_quoted(const char *token) { return token[0] == '"'; }

}  // namespace

AttrFile::AttrFile(const char *name, AttrClient *client, u8 ownsClient)
    : AttrNode(""), name_(gen_strdup(name ? name : "")), macros_(new MacroTable), client_(client),
      ownsClient_(ownsClient) {
  setFlags(ATTR_NODE_FILE_ROOT);
  definePredefined();
}

AttrFile::~AttrFile() {
  if (ownsClient_) delete client_;
  gen_free_hook(name_);
  delete macros_;
}

void AttrFile::definePredefined() {
  struct Entry {
    const char *name;
    const char *value;
  };
  const bool ide = attr_is_ide_install();
  const Entry entries[] = {
      {"_KORVO_DIR", attr_install_dir(4)},
      {"__KORVO_DIR__", attr_install_dir(4)},
      {"__KORVO_DEFAULTS_DIR__", attr_defaults_dir(4)},
      {"__KORVO_IDE_DIR__", ide ? attr_install_dir(1) : nullptr},
      {"__KORVO_IDE_DEFAULTS_DIR__", ide ? attr_defaults_dir(1) : nullptr},
      {"__KORVO_TARGET_DIR__", attr_target_dir()},
      {"__TOOLS_DIR__", attr_install_dir(2)},
      {"__TARGET_DIR__", attr_target_dir()},
      {"__TOOLS_DEFAULTS_DIR__", attr_defaults_dir(2)},
      {"__KORVO_HOST__", gen_gethostos()},
      {"__KORVO_WIN32_DEV_HOST__", gen_inbuildtree() ? "1" : nullptr},
  };
  // A NULL entry is passed over, since defining it would make the name look up as "" rather than
  // as undefined.
  for (const Entry &e : entries)
    if (e.value) macros_->define(e.name, e.value);
}

bool AttrFile::parseFile(const char *path) { return parseInto(path, this); }

bool AttrFile::parseInto(const char *path, AttrNode *node) {
  // A file the client turns down counts as success and leaves node untouched.
  if (client_ && !AttrClient::acceptFile(client_, nullptr, path, 0)) return true;
  reader_ = new AttrReader(0, 1, macros_, client_);
  bool result = false;
  if (!reader_->open(path)) {
    openFailed_ = 1;
  } else {
    result = parseStatements(node);
    if (reader_->failed()) {
      // An include that failed or a limit that was hit ended the input early:
      // the statements after it are missing.
      parseError_ = 1;
      result = false;
    }
    filesRead_.appendAll(reader_->filesRead());
    if (keepMacros_) {
      // __DIR__ is taken out first so that the reader's value does not carry over to the next
      // parse; importAll then adds just the names that macros_ lacks.
      reader_->macros()->undefine("__DIR__");
      macros_->importAll(reader_->macros());
    }
  }
  delete reader_;
  reader_ = nullptr;
  return result;
}

void AttrFile::reportError(const char *text) {
  gen_error("%s: parse error: %s", reader_ ? reader_->where() : "", text);
}

bool AttrFile::parseError(const char *text) {
  reportError(text);
  parseError_ = 1;
  return false;
}

bool AttrFile::notAValue(const char *token) {
  UTString text;
  text.sprintf("the value \"%.*s%s\" is neither a string, a list, a boolean nor a number", gen_quote_length(token),
               token, gen_quote_rest(token));
  return parseError(text.text());
}

// block is the innermost open brace, current the node that the next name applies to. For a.b { c =
// 1 }, the dot makes current a, the brace makes current and block b, and c is stored in b; the
// closing brace then passes over a, which has no open flag, and returns to node.
bool AttrFile::parseStatements(AttrNode *node) {
  AttrNode *block = node, *current = node;
  bool ok = true;
  while (ok) {
    // A dotted path lasts until its line ends; a ';' does not reset it, so in a.x = 1; y = 2 both
    // names belong to a.
    if (reader_->atEndOfLine()) current = block;
    char *token = reader_->nextToken();
    if (token == nullptr) break;
    if (strcmp(token, ";") == 0) continue;
    if (token[0] == '\0') {
      ok = parseError("an empty word where an attribute name was expected");
      break;
    }
    UTString name;
    const char *op = token;
    if (attrIsNameStart(token[0])) {
      name = is_quoted(token) ? reader_->unquote(token) : token;
      if (reader_->atEndOfLine()) {
        ok = parseError("unexpected end of line");
        break;
      }
      op = reader_->nextToken();
      if (op == nullptr) break;
    }
    if (op[0] == '.' || op[0] == '{') {
      if (current->depth() - node->depth() >= kMaxDepth) {
        ok = parseError("blocks and dotted names nested too deeply");
        break;
      }
      current = current->child(name.text());
      if (op[0] == '.') {
        current->setFlags(current->flags() & ~ATTR_NODE_OPEN_BLOCK);
      } else {
        current->setFlags(current->flags() | ATTR_NODE_OPEN_BLOCK);
        block = current;
      }
    } else if (op[0] == '}') {
      // The node the parse began in is the top: a '}' never climbs above it.
      if (block == node) {
        ok = parseError("unexpected '}'");
        break;
      }
      block->setFlags(block->flags() & ~ATTR_NODE_OPEN_BLOCK);
      AttrNode *up = block->parent();
      while (up != node && !(up->flags() & ATTR_NODE_OPEN_BLOCK)) up = up->parent();
      block = current = up;
    } else if (op[0] == '=') {
      ok = parseValue(current, name.text(), false);
    } else if (op[0] == '+' && op[1] == '=') {
      ok = parseValue(current, name.text(), true);
    } else {
      char *text = gen_strprintf("unknown operator sequence \"%.2s\" ", op);
      ok = parseError(text);
      gen_free_hook(text);
    }
  }
  // Blocks still open when the loop ends, at the end of input or after an error, are marked
  // closed, so that the flag has a meaning during a parse alone.
  for (AttrNode *n = block; n && n != node; n = n->parent()) n->setFlags(n->flags() & ~ATTR_NODE_OPEN_BLOCK);
  return ok;
}

bool AttrFile::parseValue(AttrNode *node, const char *name, bool add) {
  char *token = reader_->nextToken();
  if (*name == '\0') return parseError("empty attribute name");
  if (token == nullptr) return parseError("empty attribute value");
  // Quoted text stays a string whatever it says; in flat mode a bare word is stored as text too,
  // so x = 5 gives "5" and '{' opens no list.
  if (is_quoted(token) || flat_) {
    const char *text = is_quoted(token) ? reader_->unquote(token) : token;
    if (add) node->appendStr(name, text);
    else node->setStr(name, text);
    return true;
  }
  if (strcmp(token, "{") == 0) return parseList(node, name, add);
  return parseScalar(node, name, add, token);
}

bool AttrFile::parseList(AttrNode *node, const char *name, bool add) {
  if (reader_->atEndOfLine()) return parseError("unexpected end of line");
  // An empty list is what the writer writes for one; it reads back as one.
  if (reader_->acceptToken("}")) {
    // += {} leaves an existing string list as it is; otherwise the attribute becomes an empty
    // string list, with intLists_ set as well.
    AttrValue *v = node->findAttr(name);
    if (!add || v == nullptr || v->type != ATTR_STR_LIST) node->setEmptyStrList(name);
    return true;
  }
  char *token = reader_->nextToken();
  if (token == nullptr) return parseError("expected a string");
  if (intLists_ && !is_quoted(token)) return parseIntList(node, name, add, token);
  for (bool first = true;; first = false) {
    if (token == nullptr || !is_quoted(token)) return parseError("expected a string");
    const char *text = reader_->unquote(token);
    // With = the first element replaces the old value and the rest are appended; with += the first
    // is appended too.
    if (first && !add) node->setStrList(name, text);
    else node->appendStrList(name, text);
    if (!reader_->acceptToken(",")) break;
    if (reader_->atEndOfLine()) return parseError("unexpected end of line");
    token = reader_->nextToken();
  }
  if (!reader_->acceptToken("}")) return parseError("expected '}'");
  return true;
}

bool AttrFile::parseIntList(AttrNode *node, const char *name, bool add, const char *first) {
  const char *token = first;
  for (bool isFirst = true;; isFirst = false) {
    // The writer puts a '-' before every negative element, so every element
    // may have one.
    bool negative = token && strcmp(token, "-") == 0;
    if (negative) token = reader_->nextToken();
    if (token == nullptr || !attrIsDigit(token[0]))
      return parseError(isFirst ? "expected an integer or string" : "expected an integer");
    u32 value = gen_strtoul(token, nullptr, 0);
    if (negative) value = 0u - value;
    if (isFirst && !add) node->setInt32List(name, (i32)value);
    else node->appendInt32List(name, (i32)value);
    if (!reader_->acceptToken(",")) break;
    if (reader_->atEndOfLine()) return parseError("unexpected end of line");
    token = reader_->nextToken();
  }
  if (!reader_->acceptToken("}")) return parseError("expected '}'");
  return true;
}

bool AttrFile::parseScalar(AttrNode *node, const char *name, bool add, const char *token) {
  int boolean = boolean_word(token);
  bool is64 = false, negative = false;
  u32 low = (u32)boolean;
  u64 wide = 0;
  if (boolean < 0) {
    if (strcmp(token, "-") == 0) {
      negative = true;
      if (reader_->atEndOfLine()) return parseError("unexpected end of line");
      token = reader_->nextToken();
      if (token == nullptr) return parseError("nothing after '-'");
    }
    char *end = nullptr;
    // A successful conversion leaves errno alone, so an old ERANGE has to be cleared; a value too
    // large for 32 bits is then converted again at 64.
    errno = 0;
    low = gen_strtoul(token, &end, 0);
    wide = low;
    if (errno == ERANGE) wide = gen_strtoull(token, &end, 0);
    if (end == token || !attrIsDigit(token[0])) return notAValue(token);
    int shift = sizeSuffixes_ ? size_shift(*end) : 0;
    low <<= shift;
    wide <<= shift;
    // The shift may push bits out of low: 4096M leaves low 0 and wide 4294967296, hence int64.
    // 4294967295 still fits and is stored as int32 -1.
    is64 = (u32)wide != low || (wide >> 32) != 0;
    if (negative) {
      // The width follows the signed value: a magnitude above 2^31 does not
      // fit an int32 once negated.
      is64 = wide > 0x80000000u;
      // Unsigned negation wraps into two's complement: -2147483648 stays int32, -2147483649 goes
      // to int64.
      low = 0u - low;
      wide = 0u - wide;
    }
  }
  if (add && is64) node->addInt64(name, wide);
  else if (add) node->addInt32(name, (i32)low);
  else if (is64) node->setInt64(name, wide);
  else node->setInt32(name, (i32)low);
  return true;
}

bool AttrFile::write(FILE *f) {
  AttrNode::write(f, nullptr, flat_, client_);
  return !ferror(f);
}

bool AttrFile::writeFile(const char *path) {
  FILE *f = AttrClient::openFile(client_, path, "wt");
  if (f == nullptr) return false;
  bool written = write(f);
  // Closed even after a failed write, and its result counts, because fclose flushes buffered data
  // and may fail then. A file that cannot be opened gives false without a message from here.
  bool closed = fclose(f) == 0;
  if (written && closed) return true;
  gen_error("failed when writing %s", path);
  return false;
}

void AttrFile::defineMacro(const char *name, const char *value) { macros_->define(name, value); }

void AttrFile::defineMacroAssignment(const char *text) {
  // Splits at the first '=', so A=b=c defines A as b=c; A and A= both define it as empty.
  const char *equals = strchr(text, '=');
  if (equals == nullptr) {
    macros_->define(text, "");
    return;
  }
  macros_->defineN(text, (int)(equals - text), equals + 1, (int)strlen(equals + 1));
}

void AttrFile::defineMacroInt(const char *name, i32 value) {
  char *text = gen_strprintf("%d", value);
  macros_->define(name, text);
  gen_free_hook(text);
}

void AttrFile::defineMacrosFromNode(AttrNode *node) {
  // Takes the node's own attributes, not those of child nodes; existing macros of the same name
  // are replaced.
  for (AttrValue *v = node->firstAttr(); v; v = node->nextAttr(v)) macros_->define(v->name, AttrNode::attrStr(v));
}

void AttrFile::importMacros(AttrFile *other) {
  if (other) macros_->importAll(other->macros_);
}

const char *AttrFile::lookupMacro(const char *name, u8 complain) {
  const char *value = name ? macros_->lookup(name) : nullptr;
  if (value == nullptr && complain)
    gen_error("macro not defined(%.*s%s) ...", gen_quote_length(name), name ? name : "", gen_quote_rest(name));
  return value;
}
