#pragma once
// The toolbar style that tintset chooses, as the console draws it: blank-separated words, each a
// colour ("red", "ansiblue", "brightred", "#rrggbb", "#rgb"; "bg:" before one colours the
// background, "fg:" the text) or an attribute ("bold", "italic", "underline", "blink",
// "reverse", "hidden"), letters in any case.
#include <string>
#include <vector>

namespace quorvex::host {

// The parameters of the sequence that starts text in `style` ("44", "91;1"; what
// hobkit::writer::Control::colour takes), "" when the style names nothing shown. Words it does not
// know are passed over (a style stored before it was checked draws what it can).
std::string styleCodes(const std::string& style);

// The words of `style` that name nothing it can draw, as typed, in order.
std::vector<std::string> unknownStyleWords(const std::string& style);

// What a style may hold, for messages.
inline constexpr const char* kStyleWords =
    "colours (red, ansiblue, brightred, #rrggbb, #rgb; bg: or fg: before one) and bold, italic, underline, blink, "
    "reverse, hidden";

}  // namespace quorvex::host
