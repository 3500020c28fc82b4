#pragma once
// The one check of a word that becomes (part of) a file name: a strikes file's root, a bar
// table's name, a document named by a service. Such a word must stay one plain name in its
// directory and one line in a listing or a one-name-a-line file.
#include <string>
#include <string_view>

namespace hobkit {

// What keeps `word` from being part of a plain file name, in words, or empty when nothing does:
// empty ("is empty"), a path separator ("holds '/'", "holds '\'"), ".." anywhere ("holds
// '..'"), or a control character, C0, DEL or C1 ("holds the control character U+000A"). Any
// other character is fine: letters of any script, combining marks, emoji. A word that is not
// well-formed UTF-8 is judged by its bytes (a stray byte is no control character).
std::string fileNameFault(std::string_view word);

// `word` as it can be shown on one line: every control character written as an escape ("\x0a",
// "\x1b", "\u0085"), the rest as it is.
std::string shownFileName(std::string_view word);

}  // namespace hobkit
