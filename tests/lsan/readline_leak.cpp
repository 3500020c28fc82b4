// A program that reads lines with readline and lets go of what it owns in one way or another, for
// tests/scripts/test_lsan_supp.py: LeakSanitizer, with the sanitizer tests' suppressions, must
// report each thing the program drops, however readline allocated it.
//   readline_leak none|line|history-entry|copy     (lines on standard input)
#include <readline/history.h>
#include <readline/readline.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  const char* drop = argc > 1 ? argv[1] : "none";
  rl_outstream = stderr;
  using_history();
  int lines = 0;
  while (char* line = readline("> ")) {
    ++lines;
    add_history(line);
    // The line readline handed over is the program's to free.
    if (std::strcmp(drop, "line") != 0) std::free(line);
  }
  // A copy of the editing buffer's text, and an entry taken off the history, are the program's too.
  char* copy = rl_copy_text(0, rl_end);
  if (std::strcmp(drop, "copy") != 0) std::free(copy);
  if (HIST_ENTRY* entry = remove_history(0)) {
    if (std::strcmp(drop, "history-entry") != 0) std::free(free_history_entry(entry));
  }
  clear_history();
  std::printf("%d lines\n", lines);
  return 0;
}
