// A program that reads lines with readline and lets go of what it owns in one way or another, for
// tests/scripts/test_lsan_supp.py: LeakSanitizer, with the sanitizer tests' suppressions, must
// report each thing the program drops, however readline allocated it.
//   readline_leak none|line|history-entry|copy     (lines on standard input)
// Each thing is dropped inside a function of its own, so that no register or live stack slot still
// points at it when the leaks are looked for at exit.
#include <readline/history.h>
#include <readline/readline.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The lines readline hands over are the program's to free.
[[gnu::noinline]] int readLines(bool drop) {
  int lines = 0;
  while (char* line = readline("> ")) {
    ++lines;
    add_history(line);
    if (!drop) std::free(line);
  }
  return lines;
}

// A copy of the editing buffer's text is the program's too.
[[gnu::noinline]] void copyText(bool drop) {
  char* copy = rl_copy_text(0, rl_end);
  if (!drop) std::free(copy);
}

// And an entry taken off the history.
[[gnu::noinline]] void takeEntry(bool drop) {
  HIST_ENTRY* entry = remove_history(0);
  if (entry && !drop) std::free(free_history_entry(entry));
}

}  // namespace

int main(int argc, char** argv) {
  const char* drop = argc > 1 ? argv[1] : "none";
  rl_outstream = stderr;
  using_history();
  const int lines = readLines(std::strcmp(drop, "line") == 0);
  copyText(std::strcmp(drop, "copy") == 0);
  takeEntry(std::strcmp(drop, "history-entry") == 0);
  clear_history();
  std::printf("%d lines\n", lines);
  std::fflush(stdout);
  return 0;
}
