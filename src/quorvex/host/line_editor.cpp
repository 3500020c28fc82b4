#include "quorvex/host/line_editor.hpp"

#include <readline/history.h>
#include <readline/readline.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "hobkit/log.hpp"
#include "hobkit/text.hpp"
#include "hobkit/signals.hpp"
#include "quorvex/host/menu.hpp"
#include "quorvex/host/terminal_output.hpp"

namespace quorvex::host {

namespace asio = boost::asio;
namespace log = hobkit::log;

namespace {
constexpr int kHistoryLines = 10'000;

// readline draws the line in its buffer with its control characters written out as the log writes
// them ("\x1b", "\u009b"), the cursor after what it is after: readline itself would write a C1
// control (U+009B starts a sequence by itself) to the terminal as it is. A line comes into the
// buffer with them from a paste, from the history (recalled, searched, or a word of it yanked) and
// from a key typed after Ctrl-V. Only the drawing is written out: the buffer is put back as it was
// straight after, so the line that runs is the line as typed or pasted.
// The prompt it draws goes through the same form (shownPrompt): an incremental search shows its
// search string there, typed or pasted, and a message of readline's in place of the prompt may
// show what was typed too. readline draws the prompt from its expansion of the prompt text, made
// again here from the written-out text before each drawing.
// What readline (8.2) drops unfreed of a search through the history (M-p, M-n) in its callback
// mode, when the search is given up (Ctrl-G, or a delete at an empty search string): the undo list
// of the search string, typed or pasted, and the search itself, which it still points at until the
// next search replaces it. The string's edits are not undone one by one, so its undo list goes after
// each key; a search given up goes as its key leaves it. Both are readline's own internals
// (exported, declared in no installed header).
extern "C" {
extern void* _rl_nscxt;
void _rl_scxt_dispose(void* search, int flags);
}
void freeWhatASearchLeaves() {
  if (RL_ISSTATE(RL_STATE_NSEARCH)) {
    rl_free_undo_list();
  } else if (_rl_nscxt) {
    _rl_scxt_dispose(_rl_nscxt, 0);
    _rl_nscxt = nullptr;
  }
}

void drawLine() {
  if (rl_display_prompt) {
    const std::string prompt = shownPrompt();
    if (prompt != rl_display_prompt) rl_expand_prompt(const_cast<char*>(prompt.c_str()));
  }
  const std::string text(rl_line_buffer, static_cast<std::size_t>(std::max(rl_end, 0)));
  const std::string shown = shownLine(text);
  if (shown == text) {
    rl_redisplay();
    return;
  }
  const int point = rl_point, mark = rl_mark;
  const std::size_t before = std::min(static_cast<std::size_t>(std::max(point, 0)), text.size());
  rl_replace_line(shown.c_str(), 0);
  rl_point = static_cast<int>(std::min(shownLine(text.substr(0, before)).size(), shown.size()));
  rl_redisplay();
  rl_replace_line(text.c_str(), 0);
  rl_point = point;
  rl_mark = mark;
}

}  // namespace

std::string trimLine(std::string_view s) {
  while (!s.empty() && hobkit::text::isAsciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && hobkit::text::isAsciiSpace(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// The question whose answer the prompt reads now.
struct LineEditor::Asking {
  explicit Asking(asio::io_context& io) : wake(io) {}
  asio::steady_timer wake;          // cancelled when the answer is in
  std::optional<std::string> line;  // what was typed
  bool left = false;                // Ctrl-C or end of input
};

LineEditor* LineEditor::current = nullptr;

LineEditor::LineEditor(asio::io_context& io, std::filesystem::path historyFile, LiveBlock& block)
    : io_(io), historyFile_(std::move(historyFile)), block_(block) {}

// ---- set-up

void LineEditor::start(std::vector<std::string> words, Handlers handlers,
                       std::unique_ptr<asio::posix::stream_descriptor> input) {
  current = this;
  words_ = std::move(words);
  handlers_ = std::move(handlers);
  screen_ = terminal::screenStream();
  if (screen_) rl_outstream = screen_;
  rl_readline_name = "quorvex";
  rl_catch_signals = 0;
  rl_catch_sigwinch = 0;
  rl_attempted_completion_function = complete;
  rl_getc_function = readKey;
  rl_initialize();  // reads the user's inputrc: the bindings below come after it
  // After the terminal's description was read: readline reads none for a redisplay function
  // of the application's.
  rl_redisplay_function = redisplay;
  rl_prep_term_function = prepKeepingMode;
  bindKeysThatLetGo();
  if (termios modes{}; ::tcgetattr(STDIN_FILENO, &modes) == 0 && modes.c_cc[VEOF] != _POSIX_VDISABLE)
    eofKey_ = modes.c_cc[VEOF];
  for (Keymap map : {emacs_standard_keymap, vi_insertion_keymap})
    rl_bind_keyseq_in_map("\033[200~", pasteLines, map);  // where a terminal's paste begins
  rl_completion_display_matches_hook = showMatches;
  using_history();
  stifle_history(kHistoryLines);
  read_history(historyFile_.c_str());
  input_ = std::move(input);
}

void LineEditor::stopReading() {
  if (prompting_) rl_callback_handler_remove();
  prompting_ = false;
  if (input_) input_->cancel();
}

void LineEditor::closeInput() { input_.reset(); }

void LineEditor::finish() {
  history_truncate_file(historyFile_.c_str(), kHistoryLines);
  rl_completion_display_matches_hook = nullptr;
  rl_getc_function = rl_getc;
  rl_redisplay_function = rl_redisplay;
  rl_prep_term_function = rl_prep_terminal;
  hobkit::signals::forgetModeToPutBack();
  current = nullptr;
  if (screen_) {
    rl_outstream = stdout;
    std::fclose(screen_);
    screen_ = nullptr;
  }
}

// ---- output

void LineEditor::write(const hobkit::writer::Shown& text) {
  if (prompting_) {
    above(text);
  } else {
    terminal::show(STDOUT_FILENO, text);
  }
}

void LineEditor::above(const hobkit::writer::Shown& text, int fd) {
  takeTerminalBack();
  block_.redraw(text, fd);
}

// The block taken away as the prompt lets go of the terminal (a line accepted or abandoned, end
// of input, a stop): that line and what follows scroll up from where the list was, and the next
// prompt draws the one live list below them. No frozen copy stays behind.
void LineEditor::dropBlock() {
  takeTerminalBack();  // after a stop the list drawn before it is no longer right above
  block_.drop();
}

// readline's redisplay, after each key and at each drawing of the block: whatever put the line in
// the buffer, it is drawn with its control characters written out (drawLine). A line that grows by a
// row would scroll the list's first row into the scroll-back when the list and the prompt fill
// the screen, so the block is drawn again first, the list cut to the room left.
void LineEditor::redisplay() {
  LineEditor* self = current;
  if (self && self->prompting_ && !self->block_.drawing() && self->block_.overflows()) {
    self->above("");
    return;
  }
  drawLine();
}

// ---- the prompt

// The prompt, then the quote list drawn above it. readline takes the terminal first: keys typed
// ahead that the terminal would echo then (it echoes them while no prompt is up) come before
// the list, never among its rows, so the list is erased whole later.
void LineEditor::showPrompt() {
  block_.forget();
  rl_callback_handler_install(kPrompt, lineThunk);
  prompting_ = true;
  if (!pastedTail_.empty()) {  // the line a paste ended in, still being typed
    rl_insert_text(pastedTail_.c_str());
    pastedTail_.clear();
  }
  above("");
}

void LineEditor::lineThunk(char* line) {
  if (current) current->onLine(line);
}

void LineEditor::onLine(char* raw) {
  rl_callback_handler_remove();
  prompting_ = false;
  block_.forget();
  if (!raw) {
    // End of input, at an empty line: the list went as the key came (readKey), the prompt
    // stays, and the cursor goes below it.
    terminal::endRow();
    handlers_.ended();
    return;
  }
  std::string line = trimLine(acceptedLine(raw));
  if (line.empty()) {
    showPrompt();
    readInput();
    return;
  }
  remember(line);
  handlers_.entered(std::move(line));
}

void LineEditor::remember(const std::string& line) {
  HIST_ENTRY* last = history_length > 0 ? history_get(history_base + history_length - 1) : nullptr;
  if (last && line == last->line) return;
  add_history(line.c_str());
  if (!std::filesystem::exists(historyFile_)) std::ofstream(historyFile_).flush();
  append_history(1, historyFile_.c_str());
}

void LineEditor::abandonLine() {
  dropBlock();
  rl_point = rl_end;
  drawLine();
  terminal::show(STDOUT_FILENO, "^C\n");
  rl_free_line_state();
  rl_callback_sigcleanup();
  rl_callback_handler_remove();
  prompting_ = false;
  block_.forget();
}

// Keys to read now, or the end of the terminal (which readline reads as end of input).
bool LineEditor::keysWaiting() const {
  pollfd waiting{input_->native_handle(), POLLIN, 0};
  return ::poll(&waiting, 1, 0) > 0 && (waiting.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

// Feeds readline while a prompt is up. One wait at a time: a prompt shown again while a wait
// is still under way (after Ctrl-C at a question) uses that wait.
void LineEditor::readInput() {
  if (reading_) return;
  reading_ = true;
  auto ready = [this](const boost::system::error_code& ec) {
    reading_ = false;
    if (ec || handlers_.done() || !prompting_) return;
    // readline reads with a blocking read: hand it only keys that are really there, so a
    // readiness that went stale (input the terminal discarded, as at Ctrl-C) cannot hold up
    // the loop, and with it every signal and timer, until the next key.
    if (!keysWaiting()) {
      readInput();
      return;
    }
    rl_callback_read_char();
    freeWhatASearchLeaves();
    if (std::exchange(redrawAfterKey_, false) && !handlers_.done() && prompting_) above("");
    if (!handlers_.done() && prompting_) readInput();
  };
  // Keys typed while no prompt was up (or left over from a burst that readline reads one at a
  // time) are already waiting: feed them now rather than wait for the terminal to signal more.
  if (keysWaiting()) {
    asio::post(io_, [ready] { ready({}); });
    return;
  }
  input_->async_wait(asio::posix::descriptor_base::wait_read, ready);
}

// ---- completion

char* LineEditor::completeWord(const char* text, int state) {
  static std::size_t next = 0;
  if (state == 0) next = 0;
  if (!current) return nullptr;
  std::size_t len = std::strlen(text);
  while (next < current->words_.size()) {
    const std::string& w = current->words_[next++];
    if (w.compare(0, len, text) == 0) return ::strdup(w.c_str());
  }
  return nullptr;
}

char** LineEditor::complete(const char* text, int start, int) {
  rl_attempted_completion_over = 1;  // never fall back to file names
  for (int i = 0; i < start; ++i)
    if (!hobkit::text::isAsciiSpace(rl_line_buffer[i])) return nullptr;  // not the first word
  return rl_completion_matches(text, completeWord);
}

// The candidates of an ambiguous completion are printed like any text that comes while the
// prompt waits: above the quote list, where no refresh of the list erases them.
void LineEditor::showMatches(char** matches, int count, int longest) {
  if (current) current->above(matchList(matches, count, longest));
}

// The candidates in columns, sorted down each column, as readline lays them out.
std::string LineEditor::matchList(char** matches, int count, int longest) {
  int rows = 0, cols = 0;
  rl_get_screen_size(&rows, &cols);
  const int width = longest + 2;
  int across = cols / width;
  if (across != 1 && across * width == cols) --across;
  if (across < 1) across = 1;
  const int down = (count + across - 1) / across;
  std::string out;
  for (int row = 0; row < down; ++row) {
    for (int at = row; at < count; at += down) {
      const std::string cell = shownLine(matches[at + 1]);
      out += cell;
      const auto used = static_cast<int>(hobkit::text::columns(cell));
      if (at + down < count) out.append(static_cast<std::size_t>(std::max(1, width - used)), ' ');
    }
    out += "\n";
  }
  return out;
}

// ---- keys that let go of the line

// A function of readline's that accepts the line (Return, Ctrl-O, M-#, ...), bound in its
// place: the quote list goes before the line is accepted, as a toolbar does.
template <int (*Accept)(int, int)>
int LineEditor::accepting(int count, int key) {
  if (current && current->prompting_) current->dropBlock();
  return Accept(count, key);
}

// A function of readline's that clears the screen (Ctrl-L), bound in its place: the list goes
// first, as a terminal may keep the cleared screen in the scroll-back, and comes back above the
// prompt at once.
template <int (*Clear)(int, int)>
int LineEditor::clearing(int count, int key) {
  if (current && current->prompting_) current->dropBlock();
  const int status = Clear(count, key);
  if (current && current->prompting_) current->above("");
  return status;
}

// Binds the functions above in place of readline's own, on every key sequence that runs one,
// the bindings of the user's inputrc among them (read by then).
void LineEditor::bindKeysThatLetGo() {
  using Binding = std::pair<rl_command_func_t*, rl_command_func_t*>;
  static const Binding kInPlace[] = {
      {rl_newline, accepting<rl_newline>},                          // accept-line
      {rl_operate_and_get_next, accepting<rl_operate_and_get_next>},  // and the next line from the history
      {rl_insert_comment, accepting<rl_insert_comment>},            // the line as a comment
      {rl_vi_eof_maybe, accepting<rl_vi_eof_maybe>},                // vi's Ctrl-D on a line with text
      {rl_clear_screen, clearing<rl_clear_screen>},
      {rl_clear_display, clearing<rl_clear_display>},               // the scroll-back too
  };
  for (Keymap map : {emacs_standard_keymap, vi_insertion_keymap, vi_movement_keymap}) {
    for (const auto& [own, wrapped] : kInPlace) {
      char** keys = rl_invoking_keyseqs_in_map(own, map);
      for (char** key = keys; key && *key; ++key) {
        rl_bind_keyseq_in_map(*key, wrapped, map);
        std::free(*key);
      }
      std::free(keys);
    }
  }
}

// Every key goes through here on its way to readline. The end-of-input key at an empty line
// (or the terminal's end) makes readline let go of the terminal before any bound function
// runs, and readline may write a line end as it does: the quote list goes first. If the key
// turns out not to end the prompt (readline takes a second one in a row as a delete), the
// list is drawn again once readline has dealt with it.
int LineEditor::readKey(FILE* in) {
  const int c = rl_getc(in);
  LineEditor* self = current;
  if (self && self->prompting_ && rl_end == 0 && (c < 0 || c == self->eofKey_)) {
    self->dropBlock();
    self->redrawAfterKey_ = true;
  }
  return c;
}

// ---- paste

// A paste (bracketed, as terminals send it) of several lines: each line is taken as if typed and
// entered, in order. The first is accepted now at the prompt that is up; the others wait in
// `pasted_`: the questions asked next take them as answers (a blank line is an empty answer), and
// those left after the questions run as commands, blank ones passed over. The line the paste
// ends in, without its line end, is typed at the next prompt. Each line is taken as pasted;
// readline draws the first (drawLine) as the others are echoed (echoed()), with its control
// characters written out: nothing of a paste reaches the terminal raw.
int LineEditor::pasteLines(int count, int key) {
  const int status = rl_bracketed_paste_begin(count, key);
  if (!current || !current->prompting_) return status;
  const std::string text(rl_line_buffer, static_cast<std::size_t>(rl_end));
  if (text.find_first_of("\r\n") == std::string::npos) return status;  // one line, being typed
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find_first_of("\r\n", from)) != std::string::npos;) {
    lines.push_back(trimLine(std::string_view(text).substr(from, at - from)));
    from = at + (text.compare(at, 2, "\r\n") == 0 ? 2 : 1);
  }
  // The line the paste ends in stays at the prompt to be edited.
  std::string tail = text.substr(from);
  // At the console's prompt a blank line is no command: those before the first line go.
  if (!current->asking_)
    lines.erase(lines.begin(), std::find_if(lines.begin(), lines.end(), [](const auto& l) { return !l.empty(); }));
  if (lines.empty()) {  // only blank lines before the one being typed
    rl_replace_line(tail.c_str(), 0);
    rl_point = rl_end;
    return status;
  }
  current->pastedTail_ = std::move(tail);
  current->pasted_.insert(current->pasted_.end(), std::make_move_iterator(lines.begin()),
                          std::make_move_iterator(lines.end()));
  rl_replace_line(current->pasted_.front().c_str(), 0);
  current->pasted_.pop_front();
  rl_point = rl_end;
  drawLine();  // the line as accepted, not the paste
  return accepting<rl_newline>(1, '\n');
}

// The line readline accepted, as typed or pasted.
std::string LineEditor::acceptedLine(char* raw) {
  std::string line = raw;
  std::free(raw);
  return line;
}

std::optional<std::string> LineEditor::nextPasted() {
  if (pasted_.empty()) return std::nullopt;
  std::string next = std::move(pasted_.front());
  pasted_.pop_front();
  return next;
}

void LineEditor::dropPaste() {
  pasted_.clear();
  pastedTail_.clear();
}

// As readline shows the first line of a paste, with its control characters written out as the
// log writes them ("\x1b"), so that an escape sequence in a paste (a window title, a clear
// screen, a report request) cannot drive the terminal.
std::string LineEditor::echoed(std::string_view prompt, const std::string& line) {
  return std::string(prompt) + shownLine(line) + "\n";
}

// ---- questions (State::qask)

void LineEditor::answerThunk(char* line) {
  if (current) current->onAnswer(line);
}

void LineEditor::onAnswer(char* raw) {
  rl_callback_handler_remove();
  prompting_ = false;
  if (!asking_) {
    std::free(raw);
    return;
  }
  if (raw) {
    asking_->line = acceptedLine(raw);
  } else {
    terminal::endRow();  // end of input leaves the questions
    asking_->left = true;
  }
  asking_->wake.cancel();
}

void LineEditor::leaveQuestion() {
  if (!asking_) return;
  if (prompting_) abandonLine();
  asking_->left = true;
  asking_->wake.cancel();
}

// One line typed at `prompt`; absent when the user left (Ctrl-C, end of input).
// The next line of a paste answers without a wait, shown after the prompt as if typed.
asio::awaitable<std::optional<std::string>> LineEditor::readAnswer(const std::string& prompt) {
  if (!pasted_.empty()) {
    std::string line = std::move(pasted_.front());
    pasted_.pop_front();
    terminal::show(STDOUT_FILENO, echoed(prompt, line));
    co_return line;
  }
  Asking a(io_);
  a.wake.expires_at(asio::steady_timer::time_point::max());
  asking_ = &a;
  rl_callback_handler_install(prompt.c_str(), answerThunk);
  prompting_ = true;
  block_.forgetList();  // the menu is right above its prompt, without the list
  if (!pastedTail_.empty()) {  // the line a paste ended in, still being typed
    rl_insert_text(pastedTail_.c_str());
    pastedTail_.clear();
    drawLine();
  }
  readInput();
  boost::system::error_code ec;
  co_await a.wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  asking_ = nullptr;
  if (prompting_) {  // the command was stopped from elsewhere while the question was up
    rl_callback_handler_remove();
    prompting_ = false;
    terminal::show(STDOUT_FILENO, "\n");
  }
  if (a.line) co_return std::move(a.line);
  if (a.left) co_return std::nullopt;
  throw boost::system::system_error(asio::error::operation_aborted);
}

asio::awaitable<Answers> LineEditor::ask(std::vector<Question> questions) {
  if (questionsOpen_) {
    log::warning("Another question is open: answer it first");
    co_return Answers{};
  }
  questionsOpen_ = true;
  struct Close {
    bool& open;
    ~Close() { open = false; }
  } close{questionsOpen_};

  Answers answers;
  for (const auto& q : questions) {
    const Menu menu = menuFor(q);
    write(menu.lines);
    if (menu.prompt.empty()) co_return Answers{};  // nothing can be chosen
    for (bool retried = false;;) {
      std::optional<std::string> typed = co_await readAnswer(menu.prompt);
      if (!typed) co_return Answers{};
      MenuReading r = readMenuAnswer(q, *typed);
      if (r.outcome == MenuReading::Outcome::answered) {
        answers[q.title] = std::move(r.answer);
        break;
      }
      if (r.outcome == MenuReading::Outcome::left) co_return Answers{};
      if (retried) {
        write(r.problem + "; leaving the questions\n");
        co_return Answers{};
      }
      write(r.problem + "\n");
      retried = true;
    }
  }
  co_return answers;
}

// ---- the terminal's mode, and letting go of it

void LineEditor::resized() {
  if (prompting_) {
    above("");
  } else {
    rl_reset_screen_size();
  }
}

void LineEditor::continued() {
  if (hobkit::signals::continued() && prompting_) above("");
}

// After a stop (Ctrl-Z) and `fg`: the shell took the terminal back in its own mode meanwhile,
// so readline's mode (keys one at a time, no echo) is set again. The cursor is below what the
// shell printed: the quote list and the prompt are drawn anew there, with the line as it was
// typed (the list drawn before the stop is no longer right above). True when it was needed.
bool LineEditor::takeTerminalBack() {
  if (!hobkit::signals::takeContinued()) return false;
  if (!prompting_) return false;  // the next prompt sets the terminal's mode when it comes
  if (rl_deprep_term_function) (*rl_deprep_term_function)();
  prepTerminal();
  rl_on_new_line();
  block_.forget();
  return true;
}

// readline's own preparation of the terminal, the mode it finds kept first: should the bound of a
// leave that a signal asked for end the process, the terminal is put back in it.
void LineEditor::prepKeepingMode(int meta) {
  const int fd = rl_instream ? ::fileno(rl_instream) : STDIN_FILENO;
  if (termios found{}; !RL_ISSTATE(RL_STATE_TERMPREPPED) && ::tcgetattr(fd, &found) == 0)
    hobkit::signals::putBackAtLeaveBound(fd, found);
  rl_prep_terminal(meta);
}

// readline's terminal mode: keys one at a time, no echo.
void LineEditor::prepTerminal() {
  const char* meta = rl_variable_value("input-meta");
  if (rl_prep_term_function) (*rl_prep_term_function)(meta && std::strcmp(meta, "on") == 0);
}

bool LineEditor::letGoForStop() {
  if (!prompting_) return false;
  dropBlock();
  const int point = rl_point;
  rl_point = rl_end;
  drawLine();
  rl_point = point;
  if (rl_deprep_term_function) (*rl_deprep_term_function)();
  return true;
}

// The block and the prompt drawn again after the stop: below what the shell printed once the
// process went on (takeTerminalBack sets the terminal's mode then), or, when nothing stopped it
// (no shell with job control started it), where they were, in readline's mode set again.
void LineEditor::backAfterStop() {
  if (!hobkit::signals::continued()) prepTerminal();
  above("");
}

void LineEditor::letGoForEnd() {
  if (!prompting_) return;
  dropBlock();
  rl_point = rl_end;
  drawLine();
  if (rl_deprep_term_function) (*rl_deprep_term_function)();
  terminal::endRow();
}

}  // namespace quorvex::host
