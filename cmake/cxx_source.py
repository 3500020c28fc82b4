"""C++ source as the build's checks read it: its code alone, comments and the insides of its
literals blanked, so that a word in a comment or a string is never taken for a call."""
import re

# Comments, raw strings, strings and character literals, in the order C++ reads them. A quote
# after a letter or digit is a digit separator (1'000'000), no character literal.
LITERAL_OR_COMMENT = re.compile(
    r"//[^\n]*"
    r"|/\*.*?(?:\*/|\Z)"
    r'|(?<!\w)(?:u8|u|U|L)?R"(?P<delim>[^()\\\s]{0,16})\(.*?(?:\)(?P=delim)"|\Z)'
    r'|(?:u8|u|U|L)?"(?:\\.|[^"\\\n])*"?'
    r"|(?<!\w)(?:u8|u|U|L)?'(?:\\.|[^'\\\n])+'?",
    re.S)


def _blank(m):
    """A comment as blanks; a literal as its first and last character with blanks between. Line
    ends stay."""
    text = m.group(0)
    if text.startswith("/"):
        return re.sub(r"[^\n]", " ", text)
    if len(text) < 2:
        return text
    return text[0] + re.sub(r"[^\n]", " ", text[1:-1]) + text[-1]


def code_only(text):
    """`text` with its comments and the insides of its string and character literals blanked
    (lines kept, so that line numbers hold). A literal keeps its quotes: "" stays "" and "abc"
    becomes "   "."""
    return LITERAL_OR_COMMENT.sub(_blank, text)
