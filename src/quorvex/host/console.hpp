#pragma once
// The console: reads command lines and runs them through the host's dispatcher, one at a
// time, showing each command's returned data.
//
// At a terminal: a readline prompt with history (kept in a file in the data directory) and
// completion of command words, and the live quote list above the prompt, one row per quote
// with the row number that ":N" names, refreshed while the prompt waits, in the colours that
// tintset chose. Log lines, tables and the candidates of an ambiguous completion printed while
// the prompt waits appear above the quote list. The list is the only one on screen: it is
// erased as a line is accepted (the line and its output scroll up from where it was) and drawn
// again below them with the next prompt. A paste of several lines runs them one after the
// other, each shown as if typed (its control characters written out as the log writes them, so a
// paste cannot drive the terminal); while a command asks questions the pasted lines answer them
// first, in order, and only those left run as commands; a last line without its line end stays at
// the prompt that comes next. After a stop (Ctrl-Z) and `fg` the prompt
// takes the terminal's mode back and is drawn again. NO_COLOR (set and not empty) turns colour
// off: the quote list's and the log lines' level names.
//
// Ctrl-C stops the running command (or clears the line being typed), never the console;
// end of input (Ctrl-D) ends it cleanly. Without a prompt (-c lines, piped input) Ctrl-C stops
// the running line and ends the run: no further line runs, and once the console has left the
// program ends by SIGINT (a shell shows 130, and a shell loop stops there). SIGTERM and SIGHUP
// (a supervisor, `kill PID`, a terminal closed), in every mode, stop the running line and leave
// the same way; the program then ends by the signal. So do a failed write
// to standard output and `reconnect bye`, also when a rule's firing runs it: every way of asking
// sets the host's one leave state (State::leave), and from that moment no line starts and no
// order goes to the broker. Ctrl-\ ends at once.
// As the console leaves, what still runs is stopped (a scale-in cancels its order), and one line
// counts those runs and the active rules that end with the console.
//
// The console never leaves the terminal's descriptors non-blocking (it waits for keys on a
// description of the terminal of its own), and its writes wait on a terminal that another
// program made non-blocking, so long output arrives whole.
//
// While a line runs at the terminal, the questions it asks (State::qask) are shown one after
// the other as numbered menus and answered at a prompt of their own; Ctrl-C or end of input
// there leaves the questions (the command gets no answers) without stopping the command.
// A second invalid answer to one question leaves too. Piped input and -c lines cannot be
// asked anything.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorvex/host/host.hpp"

namespace quorvex::host {

class Console {
 public:
  Console(Host& host, std::filesystem::path historyFile);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Runs the lines in order, each to its end, without a prompt. 0 when every line ran
  // without an error, 1 otherwise (later lines run all the same); 130 when Ctrl-C ended the run
  // (the program then ends by SIGINT, as it does by SIGTERM and SIGHUP).
  int runLines(const std::vector<std::string>& lines);

  // Reads lines from standard input until it ends: with the prompt when it is a terminal,
  // plainly otherwise (then the exit status is that of runLines).
  int interactive();

  // The error (errno) of the first write to standard output that failed, after which nothing
  // more was written there; 0 when every write went out, or when the output ended without a
  // failure: the reader stopped early (a closed pipe: the rest of the output is not wanted), a
  // leave dropped what an output held past its bound, a terminal went away.
  int outputError() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvex::host
