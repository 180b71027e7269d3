/*
 * Pulls attribute text through a chain of demand: a token call asks hasMoreTokens for text, which
 * pops spent sources and calls nextLine when none is left, and nextLine reads from the innermost
 * include frame or moves on to the next file. Two stacks hold the state, one of open files and
 * file lists, one of texts being scanned, where the file's line lies at the bottom and macro
 * values above it. Token bytes go into blocks that tokensReset recycles when the next line is
 * taken. Work is charged to per-line counters and a per-parse budget, and the first limit hit sets
 * failed_, after which no more input is read.
 */
#include "ut_attrreader.h"

#include <errno.h>
#include <string.h>

#include "gen_alloc.h"
#include "gen_cwd.h"
#include "gen_dir.h"
#include "gen_exit.h"
#include "gen_number.h"
#include "gen_path.h"
#include "gen_string.h"
#include "gen_viewpath.h"
#include "genout.h"
#include "plat_file.h"
#include "ut_attrclient.h"
#include "ut_attrpreproc.h"
#include "ut_attrscan.h"

// Header and storage in one allocation: data extends past its declared size, and size tells how
// many bytes may be used. Blocks are chained newest first.
struct AttrTokenBlock {
  AttrTokenBlock *next;
  u32 size;
  u32 used;
  char data[1];
};

namespace {

const u32 kMinBlock = 16000;
// What readLine answers when the stream reports an error.
const u32 kReadFailed = ~0u;
// How a macro reference inside quotes was written: "${NAME}", "$NAME", or
// an identifier inside a value being expanded.
enum { kBraced, kPlain, kBare };
// What one entry of a directory that "include_many" reads counts against
// the parse's budget: about the work of reading, keeping and sorting it.
const u64 kBytesPerListedEntry = 256;
// Macro values read one inside the other.
const int kMaxMacroNesting = 200;

AttrTokenBlock *new_block(u32 size) {
  // Zeroed memory leaves next and used at their starting values, so only size has to be set.
  AttrTokenBlock *block = (AttrTokenBlock *)gen_calloc_hook(1, (unsigned)(sizeof(AttrTokenBlock) + size));
  block->size = size;
  return block;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_regular(const gen_statbuf &record) { return (record.st_mode & GEN_S_IFMT) == GEN_S_IFREG; }

// A directory, a device or a pipe would read as empty, fail or never end;
// a path that names nothing on disk is left to the opener, which may serve
// it from elsewhere.
bool names_other_than_regular_file(const char *path) {
  gen_statbuf record;
  return V_stat(path, &record) == 0 && !is_regular(record);
}

// A stream without a descriptor, or one whose status cannot be read, counts as regular, because
// the opener may serve a file that is not on disk.
bool stream_is_regular(FILE *file) {
  int fd = plat_fileno(file);
  gen_statbuf record;
  return fd < 0 || gen_fstat64(fd, &record) != 0 || is_regular(record);
}

// "&&", "+=" and "*=" are each one token. A pair such as "==" is not in either list and comes out
// as two tokens.
bool two_char_operator(char c, char d) {
  if ((c == '&' || c == '+' || c == '-' || c == '|') && (d == c || d == '=')) return true;
  return (c == '%' || c == '*' || c == '/' || c == '^') && d == '=';
}

}  // namespace

AttrReader::AttrReader(u8 fatal, u8 nameTokens, MacroTable *parent, AttrClient *client)
    : fatal_(fatal), nameTokens_(nameTokens), client_(client) {
  // The order is that of AttrSyntaxIndex. The 0 for the second comment character means that "#"
  // alone starts a comment.
  const u8 defaults[ATTR_SYNTAX_COUNT] = {'#', 0, '%', '$', '"', '\\', '\\'};
  memcpy(syntax_, defaults, sizeof syntax_);
  if (client) client->applySyntax(this);
  // The preprocessor receives the directive character here, so the client's changes to the syntax
  // have to be applied before this line.
  preprocessor_ = simple_preprocessor::create(syntax_[ATTR_SYNTAX_DIRECTIVE], parent, client);
}

AttrReader::~AttrReader() {
  while (frames_) popFrame();
  while (sources_) popSource();
  // Popping a source only moves it to this list, so the list is emptied after the source stack.
  while (freeSources_) {
    AttrTextSource *next = freeSources_->next;
    delete freeSources_;
    freeSources_ = next;
  }
  while (blocks_) {
    AttrTokenBlock *next = blocks_->next;
    gen_free_hook(blocks_);
    blocks_ = next;
  }
  delete preprocessor_;
  gen_free_hook(fileName_);
  gen_free_hook(location_);
}

MacroTable *AttrReader::macros() { return preprocessor_->macro_table(); }

i32 AttrReader::includeDepth() const {
  i32 depth = 0;
  for (AttrIncludeFrame *f = frames_; f; f = f->outer) depth++;
  return depth;
}

i32 AttrReader::fileDepth() const {
  i32 depth = 0;
  for (AttrIncludeFrame *f = frames_; f; f = f->outer) depth += f->fileName != nullptr;
  return depth;
}

void AttrReader::setSyntaxChar(i32 index, u8 character) {
  if (index >= 0 && index < ATTR_SYNTAX_COUNT) syntax_[index] = character;
}

bool AttrReader::open(const char *path) {
  if (fileName_ || frames_) return false;
  // Set before the file is opened, so that where() can name the path in a message while there is
  // no frame and no line yet.
  fileName_ = gen_strdup(path);
  if (openFile(path, true) != nullptr) return true;
  gen_free_hook(fileName_);
  fileName_ = nullptr;
  return false;
}

// File lists have no directory of their own, so the nearest real file decides. Runs when a file is
// opened and again after one is popped, which gives the includer its own value back.
void AttrReader::defineDir() {
  for (AttrIncludeFrame *f = frames_; f; f = f->outer) {
    if (f->fileName) {
      preprocessor_->define_macro("__DIR__", f->absoluteDir);
      return;
    }
  }
}

AttrIncludeFrame *AttrReader::openFile(const char *path, bool quiet) {
  // Attempts are counted, so files that fail to open use up the limit too.
  if (++filesOpened_ > kMaxFilesPerParse) {
    fail("more than %d files opened in one parse", (int)kMaxFilesPerParse);
    return nullptr;
  }
  // Checked before opening, since opening a pipe for reading can block until something writes to
  // it.
  bool irregular = names_other_than_regular_file(path);
  // Cleared so that an EINVAL left by an earlier call is not taken for this open's answer.
  errno = 0;
  FILE *file = irregular ? nullptr : AttrClient::openFile(client_, path, "rt");
  // What the name gives may have changed since it was looked at.
  if (file == nullptr && errno == EINVAL) irregular = true;
  if (file != nullptr && !stream_is_regular(file)) {
    fclose(file);
    file = nullptr;
    irregular = true;
  }
  // Only a file that cannot be opened may fail quietly.
  if (irregular) fail("\"%s\" is not a regular file", path);
  else if (file == nullptr && !quiet) error("could not open \"%s\" ", path);
  if (file == nullptr) return nullptr;
  // Only files that were really opened are recorded, in the order of opening and once per opening.
  filesRead_.pushBackText(path);
  AttrIncludeFrame *frame = new AttrIncludeFrame;
  frame->fileName = gen_strdup(path);
  frame->dir = gen_dirname(path);
  // Absolute, so that an include anchored at it is not prefixed again.
  frame->absoluteDir = frame->dir ? gen_abspath(frame->dir) : gen_strdup(gen_getcwd());
  frame->file = file;
  frame->outer = frames_;
  frames_ = frame;
  defineDir();
  return frame;
}

void AttrReader::popFrame() {
  AttrIncludeFrame *frame = frames_;
  frames_ = frame->outer;
  if (frame->file) fclose(frame->file);
  delete frame->fileList;
  gen_free_hook(frame->fileName);
  gen_free_hook(frame->dir);
  gen_free_hook(frame->absoluteDir);
  delete frame;
}

// Leaves the finished file and picks what to read next. With file A holding a list that holds file
// B, the end of B pops B and opens the list's next path; once the list is empty it is popped as
// well and A continues after its include line.
AttrIncludeFrame *AttrReader::nextFile() {
  if (frames_ && frames_->fileName) popFrame();
  while (frames_ && frames_->fileList && !failed_) {
    UTStringList::Node *first = frames_->fileList->head();
    if (first == nullptr) {
      popFrame();
      continue;
    }
    // Copied first, because erase removes the node that holds the path.
    UTString path = first->value;
    frames_->fileList->erase(first);
    // openFile may have reported through error(), which does not end the input, so stop() is
    // needed here.
    if (openFile(path.text(), false) == nullptr) stop();
    break;
  }
  if (failed_) return nullptr;
  defineDir();
  return frames_;
}

// Only the first failure is reported; later ones that follow from it stay silent. The message is
// given before stop(), and the frames are left in place, so where() still finds the file and line.
void AttrReader::fail(const char *format, ...) {
  va_list args;
  va_start(args, format);
  char *message = gen_vstrprintf(format, args);
  va_end(args);
  if (!failed_) error("%s", message);
  gen_free_hook(message);
  stop();
}

// Popped sources lose their text, so a caller that holds a pointer into one must test failed_
// before it reads on, as the loops of copyExpanded and scanQuoted do.
void AttrReader::stop() {
  failed_ = true;
  while (sources_) popSource();
}

// Returns how many physical lines were joined, 0 at the end of the file. The line "x = 1 \"
// followed by "+ 2" returns 2 and leaves "x = 1 + 2" in lineBuffer_.
u32 AttrReader::readLine(FILE *file, u64 room, u64 *bytes) {
  lineBuffer_.clear();
  u32 lines = 0;
  for (;;) {
    int c = getc(file);
    // Every byte counts, NULs too, though the line keeps none of them.
    if (c != EOF && ++*bytes > room) return lines;
    if (c == EOF) {
      if (ferror(file)) return kReadFailed;
      // A last line without a line end still counts as one line; otherwise its text would be lost
      // as end of file.
      if (lines == 0 && lineBuffer_.length() > 0) return 1;
      return lines;
    }
    if (c != '\n' && c != '\r') {
      lineBuffer_.appendChar((char)c);
      continue;
    }
    // A carriage return takes the line feed of a CR-LF pair with it, but
    // never the first character of the next line.
    if (c == '\r') {
      int next = getc(file);
      if (next == '\n') ++*bytes;
      else if (next != EOF) ungetc(next, file);
    }
    lines++;
    // In raw mode, or on an empty line, nothing is joined. Otherwise a trailing continuation
    // character is dropped and the next physical line is appended.
    if (rawLines_ || lineBuffer_.length() == 0 || lineBuffer_.lastChar() != (char)syntax_[ATTR_SYNTAX_CONTINUATION])
      return lines;
    lineBuffer_.dropLast();
  }
}

bool AttrReader::include(const char *path) {
  // A file the client declines is skipped without an error, and reading goes on after the include
  // line.
  if (!AttrClient::acceptFile(client_, frames_->fileName, path, includeDepth())) return true;
  if (fileDepth() >= kMaxIncludeDepth) {
    fail("includes nested deeper than %d files", (int)kMaxIncludeDepth);
    return false;
  }
  // The whole chain is compared by path text, so A including B including A stops at the second A.
  // The depth limit bounds whatever this comparison does not match.
  for (AttrIncludeFrame *f = frames_; f; f = f->outer) {
    if (f->fileName && strcmp(f->fileName, path) == 0) {
      fail("file includes itself: \"%s\"", path);
      return false;
    }
  }
  if (openFile(path, false) == nullptr) {
    stop();
    return false;
  }
  return true;
}

bool AttrReader::pushFileList(const char *pattern) {
  const char *base = gen_basename(pattern);
  if (base == nullptr || base[0] != '*' || base[1] != '.' || strpbrk(base + 2, "*?") != nullptr) {
    fail("Unsupported format for include_multi");
    return false;
  }
  UTString dir(pattern, (int)(base - pattern));
  GenDirIter it;
  memset(&it, 0, sizeof it);
  if (!gen_diropen(&it, dir.text())) {
    fail("could not open directory \"%s\" ", dir.text());
    return false;
  }
  gen_dirsetfilter(&it, false, base + 2);
  gen_dirsetflags(&it, true, true, true);
  UTStringList *paths = new UTStringList;
  while (gen_dirnext(&it) != nullptr && paths->count() <= kMaxListedFiles) paths->pushBackText(it.path);
  // The whole directory was read and sorted, whatever the filter passed.
  u64 entries = it.find_handle > 0 ? (u64)it.find_handle : 0;
  gen_dirclose(&it);
  if (!chargeParse(entries * kBytesPerListedEntry)) {
    delete paths;
    return false;
  }
  // The listing loop stops one path past the limit, at 1001, which tells a directory that is too
  // full from one with exactly 1000 matches.
  if (paths->count() > kMaxListedFiles) {
    delete paths;
    fail("include_many lists more than %d files", (int)kMaxListedFiles);
    return false;
  }
  // A pattern that matches nothing is not an error: no frame is pushed and reading goes on. The
  // depth limit matters only when there is a file to open.
  if (paths->count() == 0 || fileDepth() >= kMaxIncludeDepth) {
    bool tooDeep = paths->count() != 0;
    delete paths;
    if (tooDeep) fail("includes nested deeper than %d files", (int)kMaxIncludeDepth);
    return !tooDeep;
  }
  // Sorted so that the files are read in an order set by their paths and not by the directory
  // listing.
  paths->sort(false, false, 0, UTStringList::compareText);
  AttrIncludeFrame *frame = new AttrIncludeFrame;
  frame->fileList = paths;
  frame->outer = frames_;
  frames_ = frame;
  // The new frame has no file name, so nextFile does not pop it but opens its first path at once.
  return nextFile() != nullptr || !failed_;
}

// Loops over directives, hidden lines and file ends until a line of ordinary text has become the
// bottom source. False means that the input is over or has failed.
bool AttrReader::nextLine() {
  for (;;) {
    if (failed_ || frames_ == nullptr) return false;
    AttrIncludeFrame *frame = frames_;
    if (frame->fileList) {
      nextFile();
      continue;
    }
    // Messages name the first physical line of a joined one: if lineNo is 10 and two lines are
    // joined, lineStart stays 10 and lineNo becomes 12.
    frame->lineStart = frame->lineNo;
    u64 bytes = 0;
    u32 lines = readLine(frame->file, budgetLeft(), &bytes);
    if (lines == kReadFailed) {
      fail("could not read \"%s\"", frame->fileName);
      return false;
    }
    // Charged before the test for 0 lines: a read that was cut off because it passed the budget
    // also returns 0, and must fail here instead of looking like the end of the file.
    if (!chargeParse(bytes)) return false;
    if (lines == 0) {
      nextFile();
      continue;
    }
    frame->lineNo += lines;
    const char *p = lineBuffer_.text();
    while (*p == ' ' || *p == '\t' || *p == '\n') p++;
    if (*p == (char)syntax_[ATTR_SYNTAX_DIRECTIVE]) {
      // Directives are handed over even while lines are hidden, since the preprocessor has to see
      // the one that ends the hidden part.
      preprocessor_->process_directive(p);
      if (*preprocessor_->limit_exceeded()) {
        fail("%s", preprocessor_->limit_exceeded());
        return false;
      }
      // Adds nothing, but checks the total again, because the directive may have expanded macros
      // that the preprocessor counts on its own.
      if (!chargeParse(0)) return false;
      if (preprocessor_->is_skipping() || !preprocessor_->include_pending()) continue;
      // Include paths are combined with the directory of the file that holds the directive.
      char *path = gen_combinepath(frame->dir, preprocessor_->include_path());
      bool going = preprocessor_->include_is_many() ? pushFileList(path) : include(path);
      gen_free_hook(path);
      if (!going) return false;
      continue;
    }
    if (preprocessor_->is_skipping()) continue;
    if (strcmp(lastFile_.text(), frame->fileName) != 0) lastFile_ = frame->fileName;
    lastLine_ = frame->lineStart;
    // From here on the tokens of the previous line are invalid, and all per-line counters start
    // again.
    tokensReset();
    pushSource(UTString(), UTString(lineBuffer_.text(), lineBuffer_.length()));
    return true;
  }
}

bool AttrReader::isCommentStart(const char *p) const {
  if (rawLines_ || *p != (char)syntax_[ATTR_SYNTAX_COMMENT]) return false;
  return syntax_[ATTR_SYNTAX_COMMENT2] == 0 || p[1] == (char)syntax_[ATTR_SYNTAX_COMMENT2];
}

// Leaves sources_ at the first unread character that is neither blank nor comment. A comment start
// inside a macro value ends only that value; scanning then resumes in the text around the
// reference.
bool AttrReader::hasMoreTokens() {
  for (;;) {
    if (sources_) {
      const char *p = sources_->pos;
      while (is_blank(*p)) p++;
      sources_->pos = p;
      if (*p && !isCommentStart(p)) return true;
      popSource();
      continue;
    }
    if (noRefill_ || !nextLine()) return false;
  }
}

void AttrReader::pushSource(const UTString &name, const UTString &text) {
  AttrTextSource *source = freeSources_;
  if (source) freeSources_ = source->next;
  else source = new AttrTextSource;
  source->macroName = name;
  source->text = text;
  // Points into the source's own copy, so it can only be set after text has been assigned.
  source->pos = source->text.text();
  // A recycled source still carries the finder of its former text, so it gets a new one.
  source->braces = AttrBraceFinder();
  source->next = sources_;
  sources_ = source;
}

void AttrReader::popSource() {
  AttrTextSource *source = sources_;
  sources_ = source->next;
  source->text.clear();
  source->macroName.clear();
  source->next = freeSources_;
  freeSources_ = source;
}

// A macro is being expanded as long as its value is on the stack. If A names B and B names A, the
// second A is found here and is not expanded again.
bool AttrReader::sourceActive(const char *name) const {
  for (AttrTextSource *s = sources_; s; s = s->next)
    if (s->macroName == name) return true;
  return false;
}

// The first lookup is silent. The second one is made only for its message, and only while the line
// may still tell one.
const char *AttrReader::lookup(const char *name, bool report) {
  UTString key(name);
  const char *value = preprocessor_->lookup_macro_str(&key, false);
  if (value == nullptr && report && mayTell()) preprocessor_->lookup_macro_str(&key, true);
  return value;
}

// A macro value may name the same undefined or recursive macro again and
// again, and a line use it again and again.
bool AttrReader::mayTell() {
  // Messages 1 to 8 are told, the ninth is replaced by the note below, and the rest are dropped.
  if (++lineMessages_ <= kMaxMessagesPerLine) return true;
  if (lineMessages_ == kMaxMessagesPerLine + 1) error("further messages of this line left out");
  return false;
}

bool AttrReader::chargeExpansion(const char *value) {
  if (++lineExpansions_ > kMaxExpansionsPerLine) {
    fail("more than %u macro expansions in one line", kMaxExpansionsPerLine);
    return false;
  }
  // Every expansion copies and scans its whole value, blanks included,
  // whatever tokens come of it.
  size_t length = strlen(value);
  // Compared by subtraction, which cannot wrap: lineExpandedBytes_ only grows after this check and
  // so stays within the limit.
  if (length > kMaxExpandedBytesPerLine - lineExpandedBytes_) {
    fail("macro values expanded in one line exceed %u bytes", kMaxExpandedBytesPerLine);
    return false;
  }
  lineExpandedBytes_ += (u32)length;
  if (!chargeParse(length)) return false;
  // The line of the file counts as one source, so 200 values may be open at once and the next one
  // fails. For quoted text this also bounds the recursion between expandInto and copyExpanded.
  int nesting = 0;
  for (AttrTextSource *s = sources_; s; s = s->next) nesting++;
  if (nesting > kMaxMacroNesting) {
    fail("macros nested more than %d deep", kMaxMacroNesting);
    return false;
  }
  return true;
}

u64 AttrReader::budgetLeft() const {
  u64 spent = bytesCharged_ + preprocessor_->bytes_expanded();
  // Clamped to 0, because the unsigned subtraction would turn an overspent budget into a huge one.
  return spent < kMaxBytesPerParse ? kMaxBytesPerParse - spent : 0;
}

bool AttrReader::chargeParse(u64 bytes) {
  bytesCharged_ += bytes;
  if (bytesCharged_ + preprocessor_->bytes_expanded() <= kMaxBytesPerParse) return true;
  fail("more than %u bytes read and expanded in one parse", kMaxBytesPerParse);
  return false;
}

// Frees all blocks but the newest, which is reused from its start. Pointers into any block must
// not be used afterwards.
void AttrReader::tokensReset() {
  if (blocks_ == nullptr) blocks_ = new_block(kMinBlock);
  while (blocks_->next) {
    AttrTokenBlock *older = blocks_->next;
    blocks_->next = older->next;
    gen_free_hook(older);
  }
  blocks_->used = 0;
  tokenStart_ = 0;
  lineTokenBytes_ = 0;
  lineExpansions_ = 0;
  lineExpandedBytes_ = 0;
  lineMessages_ = 0;
  // Makes unquote refuse a token of the line before.
  lastToken_ = nullptr;
}

void AttrReader::tokenBegin() {
  if (blocks_ == nullptr) tokensReset();
  tokenStart_ = blocks_->used;
}

// For a block of 16000 bytes with 15995 used and a token begun at 15985, a request for 20 gives
// partial 10 and size 60, raised to 16000. The 10 bytes are copied, the old block shrinks back to
// 15985, and the token starts at 0 in the new one.
void AttrReader::tokenReserve(u32 n) {
  if (blocks_->used + n <= blocks_->size) return;
  // The token being built moves to a larger block; finished tokens stay.
  u32 partial = blocks_->used - tokenStart_;
  u32 size = 2 * (partial + n);
  AttrTokenBlock *block = new_block(size < kMinBlock ? kMinBlock : size);
  memcpy(block->data, blocks_->data + tokenStart_, partial);
  blocks_->used = tokenStart_;
  block->used = partial;
  block->next = blocks_;
  blocks_ = block;
  tokenStart_ = 0;
}

void AttrReader::tokenPut(const char *text, u32 n) {
  // After a failure nothing is added, so callers may go on to tokenEnd without a check of their
  // own.
  if (failed_) return;
  lineTokenBytes_ += n;
  if (lineTokenBytes_ > kMaxTokenBytesPerLine) {
    // A line of plain text passes the limit as well as one grown by macros.
    if (lineExpansions_ > 0) fail("macro expansions of one line exceed %u bytes", kMaxTokenBytesPerLine);
    else fail("the tokens of one line exceed %u bytes", kMaxTokenBytesPerLine);
    return;
  }
  // One byte more than the text, which keeps room for the terminator.
  tokenReserve(n + 1);
  memcpy(blocks_->data + blocks_->used, text, n);
  blocks_->used += n;
}

char *AttrReader::tokenEnd() {
  tokenReserve(1);
  blocks_->data[blocks_->used++] = '\0';
  // Taken after tokenReserve, which may have moved the token to another block.
  lastToken_ = blocks_->data + tokenStart_;
  return lastToken_;
}

// Copies a macro value into a quoted token. Identifiers in it that name macros are expanded in
// turn, even without a macro character, and others are copied as plain text without a message.
void AttrReader::copyExpanded(const char *text) {
  const char macro = (char)syntax_[ATTR_SYNTAX_MACRO];
  const char escape = (char)syntax_[ATTR_SYNTAX_ESCAPE];
  AttrBraceFinder braces;
  for (const char *p = text; !failed_ && *p;) {
    const char *close = *p == macro && p[1] == '{' ? braces.find(p + 2) : nullptr;
    if (attrIsIdentStart(*p)) {
      const char *end = attrScanIdent(p);
      UTString name(p, (int)(end - p));
      if (lookup(name.text(), false)) expandInto(name.text(), kBare);
      else tokenPut(p, (u32)(end - p));
      p = end;
    } else if (attrIsDigit(*p)) {
      // Taken as a whole, so that letters belonging to the number are not looked up as macro
      // names.
      const char *end = attrScanNumber(p);
      // Guarantees progress when the scanner takes nothing; the loop would not end otherwise.
      if (end == p) end++;
      tokenPut(p, (u32)(end - p));
      p = end;
    } else if (close != nullptr) {
      UTString name(p + 2, (int)(close - p - 2));
      if (lookup(name.text(), false)) expandInto(name.text(), kBare);
      else tokenPut(p, (u32)(close + 1 - p));
      p = close + 1;
    } else {
      int n = attrCharLength(p);
      // The value lands between quotes, so a character that has an escape letter is written as an
      // escape sequence, in the form quoted text is expected to have.
      char letter = n == 1 ? attrEscapeLetter(*p) : 0;
      if (letter) {
        tokenPut(&escape, 1);
        tokenPut(&letter, 1);
      } else {
        tokenPut(p, (u32)n);
      }
      p += n;
    }
  }
}

// Expands a macro into the token being built. An undefined braced name is
// reported and leaves the name; an undefined plain one leaves "$NAME".
void AttrReader::expandInto(const char *name, int form) {
  const char *value = lookup(name, form == kBraced);
  if (value == nullptr) {
    if (form == kPlain) tokenPut((const char *)&syntax_[ATTR_SYNTAX_MACRO], 1);
    tokenPut(name, (u32)strlen(name));
    return;
  }
  if (sourceActive(name)) {
    if (mayTell())
      error("macro recursion detected for: \"%.*s%s\"", gen_quote_length(name), name, gen_quote_rest(name));
    tokenPut(name, (u32)strlen(name));
    return;
  }
  if (!chargeExpansion(value)) return;
  pushSource(UTString(name), UTString(value));
  copyExpanded(sources_->text.text());
  // After a failure stop() has already emptied the stack, and there is nothing left to pop.
  if (!failed_) popSource();
}

// Builds one token with its quotes and escape sequences kept; decoding is left to unquote. With B
// defined as C and C as 7, "a ${B}" becomes "a 7". A quote that is never closed ends the token
// with the text.
void AttrReader::scanQuoted(AttrTextSource *source) {
  const char quote = (char)syntax_[ATTR_SYNTAX_QUOTE];
  const char escape = (char)syntax_[ATTR_SYNTAX_ESCAPE];
  const char macro = (char)syntax_[ATTR_SYNTAX_MACRO];
  const char *p = source->pos;
  tokenPut(p++, 1);
  while (!failed_ && *p) {
    if (*p == quote) {
      tokenPut(p++, 1);
      break;
    }
    int n = attrCharLength(p);
    const char *close = *p == macro && p[1] == '{' ? source->braces.find(p + 2) : nullptr;
    // Copied whole, so that no later byte of the character is mistaken for a quote, an escape or a
    // macro character.
    if (n > 1) {
      tokenPut(p, (u32)n);
      p += n;
    } else if (*p == escape && p[1]) {
      // The escape and what follows it go together, which keeps an escaped quote from ending the
      // token.
      int m = attrCharLength(p + 1);
      tokenPut(p, (u32)(1 + m));
      p += 1 + m;
    } else if (close != nullptr) {
      UTString name(p + 2, (int)(close - p - 2));
      source->pos = close + 1;
      expandInto(name.text(), kBraced);
      p = close + 1;
    } else if (*p == macro && attrIsIdentStart(p[1])) {
      const char *end = attrScanIdent(p + 1);
      UTString name(p + 1, (int)(end - p - 1));
      source->pos = end;
      expandInto(name.text(), kPlain);
      p = end;
    } else {
      tokenPut(p++, 1);
    }
  }
  // After a failure the source has been recycled and must not be written.
  if (!failed_) source->pos = p;
}

// Outside quotes a defined macro yields no token itself: its value becomes the innermost source
// and the loop scans that, so one reference may give several tokens or none. Only the braced form
// is expanded here.
char *AttrReader::nextToken() {
  const char macro = (char)syntax_[ATTR_SYNTAX_MACRO];
  for (;;) {
    if (!hasMoreTokens()) return nullptr;
    AttrTextSource *source = sources_;
    const char *p = source->pos;
    tokenBegin();
    if (*p == (char)syntax_[ATTR_SYNTAX_QUOTE]) {
      scanQuoted(source);
      char *token = tokenEnd();
      return failed_ ? nullptr : token;
    }
    if (*p == macro && p[1] == '{') {
      const char *close = source->braces.find(p + 2);
      // Without a closing brace the macro character is a token by itself, and the brace is scanned
      // by the next call.
      if (close == nullptr) {
        source->pos = p + 1;
        tokenPut(p, 1);
        return tokenEnd();
      }
      UTString name(p + 2, (int)(close - p - 2));
      // Moved past the reference before the value is pushed, so that scanning resumes behind it
      // once the value is used up.
      source->pos = close + 1;
      const char *value = lookup(name.text(), true);
      if (value && sourceActive(name.text())) {
        if (mayTell())
          error("macro recursion detected for: \"%.*s%s\"", gen_quote_length(name.text()), name.text(),
                gen_quote_rest(name.text()));
      } else if (value) {
        if (!chargeExpansion(value)) return nullptr;
        pushSource(name, UTString(value));
        continue;
      }
      // An undefined or recursive reference gives its bare name as the token, so the parser still
      // has something to read.
      tokenPut(name.text(), name.length());
      return tokenEnd();
    }
    const char *end;
    if (nameTokens_ && attrIsNameStart(*p)) end = attrScanName(p);
    else if (attrIsIdentStart(*p)) end = attrScanIdent(p);
    else if (attrIsDigit(*p)) end = attrScanNumber(p);
    else end = p + (two_char_operator(p[0], p[1]) ? 2 : attrCharLength(p));
    if (end == p) end = p + 1;
    source->pos = end;
    tokenPut(p, (u32)(end - p));
    return tokenEnd();
  }
}

// Blocks the reading of another line, so tokens already returned stay valid. The old flag is
// restored and not just cleared, in case it was already set.
bool AttrReader::atEndOfLine() {
  u8 saved = noRefill_;
  noRefill_ = 1;
  bool more = hasMoreTokens();
  noRefill_ = saved;
  return !more;
}

// Unlike atEndOfLine this may read the next line, which invalidates the tokens returned before.
bool AttrReader::atEnd() { return !hasMoreTokens(); }

void AttrReader::skipLine() {
  while (sources_) popSource();
}

// Compares raw text as a prefix: "=" is accepted at the start of "==", and a macro reference is
// not expanded first. On a mismatch nothing but blanks, comments and line ends has been passed.
bool AttrReader::acceptToken(const char *text) {
  if (!hasMoreTokens()) return false;
  size_t n = strlen(text);
  if (strncmp(sources_->pos, text, n) != 0) return false;
  sources_->pos += n;
  return true;
}

// The first text wins, so when one is a prefix of the other the longer one has to come first.
i32 AttrReader::acceptEither(const char *a, const char *b) {
  if (acceptToken(a)) return 1;
  return acceptToken(b) ? 2 : 0;
}

// NULL means either that the text comes next, still unread, or that the input is over.
char *AttrReader::nextTokenUnless(const char *text) {
  if (hasMoreTokens() && strncmp(sources_->pos, text, strlen(text)) == 0) return nullptr;
  return nextToken();
}

char *AttrReader::nextTokenUnlessEither(const char *a, const char *b) {
  if (hasMoreTokens() &&
      (strncmp(sources_->pos, a, strlen(a)) == 0 || strncmp(sources_->pos, b, strlen(b)) == 0))
    return nullptr;
  return nextToken();
}

// Macro references and comment characters in the text are taken as they stand. A delimiter right
// at the start gives an empty string, not NULL.
char *AttrReader::nextTextUntil(const char *delimiter) {
  if (!hasMoreTokens()) return nullptr;
  const char *p = sources_->pos;
  const char *end = strstr(p, delimiter);
  if (end == nullptr) end = p + strlen(p);
  tokenBegin();
  tokenPut(p, (u32)(end - p));
  sources_->pos = end;
  return tokenEnd();
}

char *AttrReader::nextTextUntilUnless(const char *delimiter, const char *text) {
  if (hasMoreTokens() && strncmp(sources_->pos, text, strlen(text)) == 0) return nullptr;
  return nextTextUntil(delimiter);
}

// Ends with the innermost text: inside a macro value this is the rest of that value, not of the
// file's line.
char *AttrReader::restOfLine() {
  if (!hasMoreTokens()) return nullptr;
  const char *p = sources_->pos;
  tokenBegin();
  tokenPut(p, (u32)strlen(p));
  sources_->pos = p + strlen(p);
  return tokenEnd();
}

// The token is consumed even when it does not match.
bool AttrReader::expectToken(const char *text) {
  char *token = nextToken();
  if (token && strcmp(token, text) == 0) return true;
  error("expected \"%s\", got \"%.*s%s\"", text, gen_quote_length(token), token ? token : "", gen_quote_rest(token));
  return false;
}

// A failure also returns 0, so only errorSeen() tells it from a real zero. A sign is not part of a
// number here: "-5" is reported.
u32 AttrReader::expectNumber() {
  char *token = nextToken();
  if (token && attrIsDigit(token[0])) return gen_strtoul(token, nullptr, 0);
  error("expected a number, got \"%.*s%s\"", gen_quote_length(token), token ? token : "", gen_quote_rest(token));
  return 0;
}

// Refuses any token but the latest, and gives NULL for one that does not start with a double
// quote.
char *AttrReader::unquote(char *token) {
  if (token == nullptr || token != lastToken_ || token[0] != '"') return nullptr;
  attrDecodeQuoted(token, token);
  return token;
}

// The string belongs to the reader and is freed by the next call, including the calls that error
// and warning make.
const char *AttrReader::where() {
  gen_free_hook(location_);
  location_ = nullptr;
  for (AttrIncludeFrame *f = frames_; f; f = f->outer) {
    if (f->fileName) {
      location_ = gen_strprintf("\"%s\", line %d", f->fileName, (int)f->lineStart);
      break;
    }
  }
  if (location_ == nullptr && lastLine_ != 0)
    location_ = gen_strprintf("\"%s\", line %d", lastFile_.text(), (int)lastLine_);
  if (location_ == nullptr) location_ = fileName_ ? gen_strprintf("\"%s\"", fileName_) : gen_strdup("");
  return location_;
}

// Outside fatal mode this only records and reports, and reading goes on; fail() is what ends the
// input. In fatal mode the exit hook is called, and the return covers a hook that comes back.
void AttrReader::error(const char *format, ...) {
  va_list args;
  va_start(args, format);
  char *message = gen_vstrprintf(format ? format : "", args);
  va_end(args);
  errorSeen_ = true;
  if (fatal_) {
    gen_message("%s: error: %s", where(), message);
    gen_free_hook(message);
    gen_exit_hook(1);
    return;
  }
  gen_error("%s: error: %s", where(), message);
  gen_free_hook(message);
}

// Neither sets errorSeen_ nor exits; fatal mode only changes the channel of the message.
void AttrReader::warning(const char *format, ...) {
  va_list args;
  va_start(args, format);
  char *message = gen_vstrprintf(format ? format : "", args);
  va_end(args);
  if (fatal_) gen_message("%s: warning: %s", where(), message);
  else gen_warning("%s: warning: %s", where(), message);
  gen_free_hook(message);
}
