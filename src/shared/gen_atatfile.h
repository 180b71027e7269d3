// Response files: an argument "@@file" stands for the lines of that file,
// one argument per line, and a vector too long for a command line is written
// into such a file. A line "-remove_atatfile" asks the reader to delete the
// file after reading it.
#ifndef GEN_ATATFILE_H
#define GEN_ATATFILE_H

// Expands every argument from index 1 on that begins with "@@"; arguments
// that came from a file are not expanded again. Returns argv itself when
// nothing was expanded, else a new vector; *new_argc is its length.
char **gen_expand_atatfiles(char **argv, int argc, int *new_argc);

// A new vector with argv[*index] replaced by the file's arguments: each line
// less its leading white space, when anything is left (a last line without a
// line end too). Every "-remove_atatfile" is dropped, and when there was one
// the file is deleted. *argc becomes the new length and *index the position
// of the last argument taken from the file (one before, when it gave none).
// NULL, with nothing changed, when the file cannot be read.
//
// The new vector is one block holding the pointers and copies of all their
// texts: gen_free_hook on it frees everything; argv is left alone.
char **gen_expand_atatfile(const char *file, char **argv, int *index, int *argc);

// When the arguments of the NULL-terminated argv, each counted with one
// byte more, take at least limit bytes: writes "-remove_atatfile" and them
// into a new temporary file, one per line, and makes argv the single
// argument "@@" + its name (the old strings are not freed). An argument
// that would not read back from its line (empty, beginning with white space,
// holding a line end) leaves argv as it is. Fatal (exit code 1) when no file
// can be made or written whole.
void gen_make_atatfile(char **argv, unsigned limit);

#endif
