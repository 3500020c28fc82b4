#pragma once
// The live block at the bottom of the screen: the quote list and, right below it, the prompt with
// the line being typed. It is the one owner of what the block took on screen: the columns of each
// list row it drew and the window's width then, so that it can be erased exactly, also after the
// terminal rewrapped it at a new width, and drawn again cut to the window's height. It draws the
// prompt's line through readline (a forced redisplay); the line editor decides when.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hobkit/writer.hpp"

namespace quorvex::host {

// A line at the prompt (or the first bytes of one) as it is drawn: its control characters written
// out as the log writes them ("\x1b", "\u009b"), so that none reaches the terminal. The line
// itself, the one that runs, keeps them.
std::string shownLine(std::string_view line);

// The prompt readline draws now (its own, a question's, or the text it shows in its place: an
// incremental search with its search string, a message) in the same written-out form.
std::string shownPrompt();

class LiveBlock {
 public:
  // The list's rows for a window of `width` columns; absent when the prompt is to be drawn without
  // a list (a question's menu sits right above its prompt).
  using Rows = std::function<std::optional<std::vector<hobkit::writer::Shown>>(std::size_t width)>;

  explicit LiveBlock(Rows rows) : rows_(std::move(rows)) {}

  // Erases the block, prints `text` where it began, and draws the list and the prompt's line
  // below. readline's prompt is left as it is (an incremental search keeps its own prompt): only
  // the screen rows of the line being typed are cleared, and redrawn. `text` goes to `fd`
  // (standard error for a log line), the block to standard output.
  void redraw(const hobkit::writer::Shown& text, int fd = STDOUT_FILENO);

  // Takes the list away and draws the prompt and its line where the list began, as the prompt lets
  // go of the terminal; nothing is done when no list is up at the window's width now.
  void drop();

  // Nothing is on screen of the block since the prompt came (a new prompt, or one that let go).
  void forget();
  // The prompt is drawn without a list, at the window's width now.
  void forgetList();

  // The block is being drawn (readline's redisplay runs inside it).
  bool drawing() const { return drawing_; }

  // The list is up, and it and the prompt's line no longer fit in the window: a redisplay would
  // scroll the list's first rows into the scroll-back.
  bool overflows() const;

 private:
  void erase();
  void draw();

  Rows rows_;
  // What each row of the list drawn just above the prompt takes, and the terminal's width
  // when it and the prompt's line were drawn (0: not drawn since the prompt came).
  std::vector<std::vector<std::uint8_t>> listRows_;  // the columns of each character shown
  std::size_t drawnWidth_ = 0;
  bool drawing_ = false;
};

}  // namespace quorvex::host
