#include <gtest/gtest.h>

#include <string>

#include "hobkit/writer.hpp"

namespace {

using hobkit::writer::Control;
using hobkit::writer::Shown;

// Output is text and the console's own controls: text is always written out, however it came
// (a string, a literal, text added to controls), and a control is only what a named constructor
// makes; colour takes digits and semicolons alone, so no text can pass as one.
TEST(Writer, TextIsWrittenOutAndOnlyNamedControlsAreSent) {
  Shown shown = Control::colour("31;1");
  shown += "red \x1b]2;title\x07 \xc2\x9b" "2J a\xe2\x80\xae" "b\n";
  shown += Control::plain();
  shown += std::string("tab\there");
  EXPECT_EQ(shown.bytes(), "\x1b[31;1mred \\x1b]2;title\\x07 \\u009b2J a\\u202eb\n\x1b[0mtab\there");
  EXPECT_EQ(shown.text(), "red \\x1b]2;title\\x07 \\u009b2J a\\u202eb\ntab\there");

  EXPECT_TRUE(Control::colour("2J\x1b]0;x\x07").empty());
  EXPECT_TRUE(Control::colour("").empty());
  EXPECT_EQ(Control::colour("38;2;255;136;0").bytes(), "\x1b[38;2;255;136;0m");
  EXPECT_TRUE(Control::up(0).empty());
  EXPECT_EQ((Shown(Control::rowStart()) + Control::up(3) + Control::eraseRow() + Control::down() + Control::eraseBelow() +
             Control::eraseRowEnd()).bytes(),
            "\r\x1b[3A\x1b[2K\x1b[B\x1b[J\x1b[K");

  // Written out once is written out for good: a second pass changes nothing.
  const std::string once = hobkit::writer::writtenOut("\x1b[2J\xff\xe2\x81\xa6");
  EXPECT_EQ(once, "\\x1b[2J\\xff\\u2066");
  EXPECT_EQ(hobkit::writer::writtenOut(once), once);
  EXPECT_EQ(hobkit::writer::writtenOutOneLine("a\nb\tc\r"), "a\\x0ab\\x09c\\x0d");
}

}  // namespace
