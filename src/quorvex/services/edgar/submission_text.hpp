#pragma once
// The documents of a complete EDGAR submission text ("{accession}.txt"): the SEC header, then one
// <DOCUMENT> block per document with its <TYPE>, <SEQUENCE>, <FILENAME>, <DESCRIPTION> and <TEXT>.
// Shared by the 13F-HR reader and the client (an ownership report kept only in the submission).
#include <string>
#include <string_view>
#include <vector>

namespace quorvex::services::edgar::detail {

struct SubmissionDocument {
  std::string type;         // "13F-HR", "INFORMATION TABLE", "4", "EX-99.1" ...
  std::string sequence;
  std::string filename;
  std::string description;
  std::string_view text;    // the document's text: inside <XML> ... </XML> when it has one, else
                            // inside <TEXT> ... </TEXT>; a view into the submission text
};

// The documents in the submission's order; none for a text without <DOCUMENT> blocks. Throws
// BadDocument for a block that is not closed.
std::vector<SubmissionDocument> splitSubmission(std::string_view text);

}  // namespace quorvex::services::edgar::detail
