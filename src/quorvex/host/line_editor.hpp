#pragma once
// The console's line editor: readline in callback mode on the event loop, and everything the
// console asks of it. It sets readline up (the user's inputrc, then the console's bindings), feeds
// it the keys of the terminal, completes command words, keeps the history file, and rebinds every
// key that makes readline let go of the line (accept, Ctrl-L, end of input) so that the live block
// goes first. A paste of several lines is split at its line ends into a queue: the questions asked
// next take their answers from it, and the console runs the lines left. The questions of a
// running command (State::qask) are asked here, each at a prompt of its own. After a stop and
// `fg` the terminal's mode is taken back before anything is drawn.
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "quorvex/host/live_block.hpp"
#include "quorvex/host/prompts.hpp"

namespace quorvex::host {

// A typed or piped line without the blanks around it.
std::string trimLine(std::string_view s);

class LineEditor {
 public:
  static constexpr const char* kPrompt = "> ";

  // What the console does with what the editor reads at its prompt.
  struct Handlers {
    std::function<void(std::string)> entered;  // a line that is not blank, already in the history
    std::function<void()> ended;               // end of input at the console's prompt
    std::function<bool()> done;                // the console is leaving: read nothing more
  };

  LineEditor(boost::asio::io_context& io, std::filesystem::path historyFile, LiveBlock& block);
  LineEditor(const LineEditor&) = delete;
  LineEditor& operator=(const LineEditor&) = delete;

  // readline set up for the terminal: `words` to complete, the history read, keys read from
  // `input` (a descriptor of the terminal of the console's own).
  void start(std::vector<std::string> words, Handlers handlers, std::unique_ptr<boost::asio::posix::stream_descriptor> input);
  // No prompt any more, and no wait for keys.
  void stopReading();
  // The keys' descriptor closed (once what still runs has ended).
  void closeInput();
  // readline given back as it was found; the history file cut to its length.
  void finish();

  // readline's prompt is on screen and owns the line.
  bool prompting() const { return prompting_; }

  // Text for the screen: above the live block while a prompt is up, as it comes otherwise.
  void write(const hobkit::writer::Shown& text);
  // Prints `text` above the live block, drawn again below it with the prompt. `fd`: the stream
  // that takes `text` (standard error for a log line); the block is always drawn on standard output.
  void above(const hobkit::writer::Shown& text, int fd = STDOUT_FILENO);

  // The console's prompt, with the live block drawn above it; and the wait for its keys.
  void showPrompt();
  void readInput();
  // Abandons the line being typed: it stays on screen marked ^C, and readline lets go of it.
  void abandonLine();

  // The line added to the history and its file (unless it repeats the last one).
  void remember(const std::string& line);
  // The next line of a paste that no question took, if any.
  std::optional<std::string> nextPasted();
  // The rest of a paste dropped (Ctrl-C), as the terminal drops keys typed ahead.
  void dropPaste();
  // A pasted line as the screen shows it after its prompt, its control characters written out.
  static std::string echoed(std::string_view prompt, const std::string& line);

  // The questions of a running command, each at a prompt of its own; no answers when the user
  // left them (Ctrl-C, end of input, a second invalid answer to one question).
  boost::asio::awaitable<Answers> ask(std::vector<Question> questions);
  bool questionsOpen() const { return questionsOpen_; }
  // A question's prompt is up (or being waited on).
  bool asking() const { return asking_ != nullptr; }
  // Leaves the question whose prompt is up (Ctrl-C at it).
  void leaveQuestion();

  // A change of the window's size: with a prompt up the block is drawn again for it; otherwise
  // (a command prints) readline only learns the size.
  void resized();
  // The process went on after a stop: the prompt takes the terminal back and is drawn again.
  void continued();
  // Ctrl-Z: the block taken away, the cursor after the line, the terminal in the mode it was found
  // in. True when a prompt was up; then backAfterStop draws it again once the process goes on.
  bool letGoForStop();
  void backAfterStop();
  // A signal that ends the process: the block taken away and the cursor below the line, as at end
  // of input, the terminal in the mode it was found in.
  void letGoForEnd();

 private:
  struct Asking;

  static LineEditor* current;

  void onLine(char* raw);
  void onAnswer(char* raw);
  boost::asio::awaitable<std::optional<std::string>> readAnswer(const std::string& prompt);
  std::string acceptedLine(char* raw);
  bool keysWaiting() const;
  void dropBlock();
  bool takeTerminalBack();
  static void prepTerminal();
  static void prepKeepingMode(int meta);

  static void lineThunk(char* line);
  static void answerThunk(char* line);
  static char* completeWord(const char* text, int state);
  static char** complete(const char* text, int start, int end);
  static void showMatches(char** matches, int count, int longest);
  static std::string matchList(char** matches, int count, int longest);
  template <int (*Accept)(int, int)>
  static int accepting(int count, int key);
  template <int (*Clear)(int, int)>
  static int clearing(int count, int key);
  static void bindKeysThatLetGo();
  static int readKey(FILE* in);
  static int pasteLines(int count, int key);
  static void redisplay();

  boost::asio::io_context& io_;
  std::filesystem::path historyFile_;
  LiveBlock& block_;
  Handlers handlers_;
  FILE* screen_ = nullptr;  // readline's output stream while started

  bool prompting_ = false;
  bool redrawAfterKey_ = false;  // the block was taken away for a key that may not end the prompt
  int eofKey_ = -1;              // the terminal's end-of-input key, which ends the prompt at an empty line
  bool reading_ = false;         // a wait for input is under way
  std::unique_ptr<boost::asio::posix::stream_descriptor> input_;
  std::vector<std::string> words_;  // for completion
  // The lines of a paste not taken yet, each as if typed and entered: they answer the questions
  // asked next, and those left run as commands after the line running now. `pastedTail_` is the
  // line being typed when the paste ended, which the next prompt (a question's or the console's)
  // takes up.
  std::deque<std::string> pasted_;
  std::string pastedTail_;

  Asking* asking_ = nullptr;    // the question whose answer the prompt reads now, if any
  bool questionsOpen_ = false;  // a qask is under way (between its questions too)
};

}  // namespace quorvex::host
