// AttrReader: turns attribute files into a stream of tokens for the
// statement parser. It reads physical lines and joins continued ones, hands
// directive lines to its preprocessor and follows the includes it asks for,
// hides the lines of false conditions, skips comments, scans tokens and
// expands macro references through a stack of text sources that detects
// recursion. One reader serves one parse of one top-level file.
//
// Tokens stay valid until the next line is read: they are written into
// blocks that never move. Includes nest at most kMaxIncludeDepth deep, a
// file may not include itself, one parse opens at most kMaxFilesPerParse
// files, and one line may expand at most kMaxExpansionsPerLine macros whose
// values together hold at most kMaxExpandedBytesPerLine bytes, into at most
// kMaxTokenBytesPerLine bytes of tokens, and tells at most kMaxMessagesPerLine
// messages about its macros. The bytes of all lines read and all
// macro values expanded (in lines, paths and conditions) together stay
// within kMaxBytesPerParse, so a parse costs at most that much work
// however its lines repeat includes or macros. Only regular files are read. A
// limit that is hit, a file that is not regular or cannot be read, or an
// include that fails, is reported with the file and line and ends the
// input; failed() then tells the parser.
#ifndef UT_ATTRREADER_H
#define UT_ATTRREADER_H

#include <stdio.h>

#include "gen_types.h"
#include "ut_attrscan.h"
#include "ut_charbuffer.h"
#include "ut_hookalloc.h"
#include "ut_string.h"
#include "ut_stringlist.h"

class AttrClient;
class MacroTable;
class simple_preprocessor;
struct AttrTokenBlock;

// One open file or file list of the reader; innermost first.
struct AttrIncludeFrame : public UTHookAllocated {
  char *fileName = nullptr;           // NULL for a file list
  UTStringList *fileList = nullptr;   // the paths still to read, for "include_many"
  char *dir = nullptr;
  char *absoluteDir = nullptr;  // "__DIR__" while this file is read
  FILE *file = nullptr;
  AttrIncludeFrame *outer = nullptr;
  u32 lineStart = 0;  // the first physical line of the current logical line
  u32 lineNo = 1;     // the next physical line
};

// One text being tokenized; innermost first.
struct AttrTextSource : public UTHookAllocated {
  UTString macroName;  // empty for a line of a file
  UTString text;
  const char *pos = nullptr;
  AttrBraceFinder braces;  // for the references of text
  AttrTextSource *next = nullptr;
};

enum AttrSyntaxIndex {
  ATTR_SYNTAX_COMMENT = 0,
  ATTR_SYNTAX_COMMENT2 = 1,
  ATTR_SYNTAX_DIRECTIVE = 2,
  ATTR_SYNTAX_MACRO = 3,
  ATTR_SYNTAX_QUOTE = 4,
  ATTR_SYNTAX_ESCAPE = 5,
  ATTR_SYNTAX_CONTINUATION = 6,
  ATTR_SYNTAX_COUNT = 7
};

class AttrReader : public UTHookAllocated {
 public:
  static const i32 kMaxIncludeDepth = 32;
  static const i32 kMaxListedFiles = 1000;
  static const u32 kMaxExpansionsPerLine = 10000;
  // Messages about undefined or recursive macros that one line tells; the
  // rest are left out with one message that says so.
  static const u32 kMaxMessagesPerLine = 8;
  static const u32 kMaxTokenBytesPerLine = 4u << 20;
  static const u32 kMaxExpandedBytesPerLine = 4u << 20;
  static const i32 kMaxFilesPerParse = 10000;
  static const u32 kMaxBytesPerParse = 64u << 20;

  AttrReader(u8 fatal, u8 nameTokens, MacroTable *parent, AttrClient *client);
  // Deleting the preprocessor reports a conditional left open.
  ~AttrReader();
  AttrReader(const AttrReader &) = delete;
  AttrReader &operator=(const AttrReader &) = delete;

  // Opens the top-level file without a message; false when a file was
  // already opened or this one cannot be.
  bool open(const char *path);
  void setSyntaxChar(i32 index, u8 character);
  void setRawLines(u8 on) { rawLines_ = on; }

  // The next token, NULL at the end of the input.
  char *nextToken();
  bool atEndOfLine();
  bool atEnd();
  void skipLine();
  bool acceptToken(const char *text);
  i32 acceptEither(const char *a, const char *b);
  char *nextTokenUnless(const char *text);
  char *nextTokenUnlessEither(const char *a, const char *b);
  // The raw text up to the delimiter in the current text (the rest of it
  // when the delimiter does not occur); the delimiter stays unread.
  char *nextTextUntil(const char *delimiter);
  char *nextTextUntilUnless(const char *delimiter, const char *text);
  char *restOfLine();
  bool expectToken(const char *text);
  u32 expectNumber();
  // Decodes the quoted token returned last, in place.
  char *unquote(char *token);
  // "\"FILE\", line N" of the logical line being read; after the end of the
  // input, of the last line read; "\"FILE\"" before the first line.
  const char *where();
  void error(const char *format, ...) GEN_PRINTF(2, 3);
  void warning(const char *format, ...) GEN_PRINTF(2, 3);

  UTStringList *filesRead() { return &filesRead_; }
  MacroTable *macros();
  i32 includeDepth() const;
  bool errorSeen() const { return errorSeen_; }
  // An include failed or a limit was hit: the input ended early.
  bool failed() const { return failed_; }

 private:
  // Files open one inside the other (the frames of "include_many" lists are
  // not files): what the include limit counts.
  i32 fileDepth() const;
  // Reads the next logical line; *bytes counts what was read, and reading
  // stops once it passes room.
  u32 readLine(FILE *file, u64 room, u64 *bytes);
  bool nextLine();
  AttrIncludeFrame *openFile(const char *path, bool quiet);
  bool include(const char *path);
  bool pushFileList(const char *pattern);
  AttrIncludeFrame *nextFile();
  void popFrame();
  bool hasMoreTokens();
  bool isCommentStart(const char *p) const;
  void pushSource(const UTString &name, const UTString &text);
  void popSource();
  bool sourceActive(const char *name) const;
  const char *lookup(const char *name, bool report);
  // Counts one expansion of a value of that length against the limits of
  // the line; false when one is hit.
  bool chargeExpansion(const char *value);
  // Whether the line may tell one more message about its macros.
  bool mayTell();
  // Adds bytes to what the parse has read and expanded; false, reported,
  // past kMaxBytesPerParse.
  bool chargeParse(u64 bytes);
  u64 budgetLeft() const;
  void expandInto(const char *name, int form);
  void copyExpanded(const char *text);
  void scanQuoted(AttrTextSource *source);
  // Reports a limit or failure with the location and ends the input.
  void fail(const char *format, ...) GEN_PRINTF(2, 3);
  // Ends the input after a failure already reported.
  void stop();
  void defineDir();

  // Token storage.
  void tokenBegin();
  void tokenReserve(u32 n);
  void tokenPut(const char *text, u32 n);
  char *tokenEnd();
  void tokensReset();

  u8 fatal_;
  u8 nameTokens_;
  u8 rawLines_ = 0;
  u8 noRefill_ = 0;
  bool errorSeen_ = false;
  bool failed_ = false;
  char *fileName_ = nullptr;
  char *location_ = nullptr;
  UTStringList filesRead_;
  AttrIncludeFrame *frames_ = nullptr;
  AttrTextSource *sources_ = nullptr;
  AttrTextSource *freeSources_ = nullptr;
  UTCharBuffer lineBuffer_;
  AttrTokenBlock *blocks_ = nullptr;  // the current block first
  u32 tokenStart_ = 0;
  u32 lineTokenBytes_ = 0;
  u32 lineExpansions_ = 0;
  u32 lineExpandedBytes_ = 0;
  u32 lineMessages_ = 0;
  i32 filesOpened_ = 0;
  u64 bytesCharged_ = 0;  // lines read and macro values expanded by the reader
  UTString lastFile_;  // the file and line of the last line read
  u32 lastLine_ = 0;
  char *lastToken_ = nullptr;
  simple_preprocessor *preprocessor_;
  AttrClient *client_;
  u8 syntax_[ATTR_SYNTAX_COUNT];
};

#endif
