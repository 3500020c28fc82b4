// The template executor: creation and the compiled-template cache, variables and rendering.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "whenrule_fixtures.hpp"

using namespace whenrule_test;
using Executor = wt::WhenRuleRuntimeTemplateExecutor;

namespace {

// Three variables, with sym used twice, so the variable set must hold it once. The rest is a small
// loadable program: one rule, one flow and a start line.
const char* kRuleTemplate =
    "# Level watch\n"
    "r = \"if {{ sym }} price > {{ level }}: buy {{ sym }} {{ qty }} MKT\"\n"
    "flow f:\n"
    "    r -> @\n"
    "start: f";

// The template cache is one object for the whole process. It is emptied before and after each
// test, so that exact entry counts hold whatever ran before, and nothing stays behind for other
// tests.
class WhenRuleExecutor : public ::testing::Test {
 protected:
  void SetUp() override { wt::_template_cache.clear(); }
  void TearDown() override { wt::_template_cache.clear(); }

  // Gives a null pointer when the key has no entry. The result refers to the cache's own entry, so
  // a test that needs the state from before a change has to copy it.
  const wt::CachedTemplate* entry(const std::string& key) const { return wt::_template_cache.entries().find(key); }
  // The address of the parsed tree serves as its identity: equal addresses mean that the compiled
  // template was reused. The comparison is sound only while both holders are alive, since a freed
  // address could be given out again.
  static const void* tree(const Executor& e) { return e.compiled_template()->ast().root(); }

  // Executors keep a reference to this runtime, so it has to outlive them. As a member of the
  // fixture it does, because the executors are locals of the test body.
  wr::MemoryWhenRuleRuntime rt;
};

// Sets access and modification time to whole seconds, with zero nanoseconds, so the times can be
// compared exactly as doubles. The function returns void because the ASSERT macros need that.
void setModificationTime(const std::filesystem::path& p, long seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

}  // namespace

TEST_F(WhenRuleExecutor, FromStringRefusesBlankTextAndLeavesTheCacheAlone) {
  // Blank goes by Unicode white space, not just ASCII: the list includes the no-break and
  // ideographic spaces, the line separator and the next-line character U+0085.
  for (const char* blank : {"", "   ", " \t\n\r\n ", "\u00a0", "\u3000", " \u00a0\t\u3000\u2028\n", "\u0085\u202f"}) {
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { Executor::from_string(rt, blank); }),
              "Template content cannot be empty");
  }
  // The refusal comes before anything is compiled, so no entry appears.
  EXPECT_TRUE(wt::_template_cache.entries().empty());
  // White space around other text is kept as it is.
  EXPECT_EQ(Executor::from_string(rt, "\u3000x\u00a0")->populate_template(Value::object()), "\u3000x\u00a0");
}

TEST_F(WhenRuleExecutor, FromStringIdsAreTheDigestOfTheUnalteredText) {
  auto a = Executor::from_string(rt, kRuleTemplate);
  auto b = Executor::from_string(rt, kRuleTemplate);
  // Without a given id, the id is "string:" followed by the first 12 hex digits of the MD5 digest.
  // Equal texts therefore share one cache key.
  EXPECT_EQ(a->template_source_id(), "string:" + wt::md5_hex(kRuleTemplate).substr(0, 12));
  EXPECT_EQ(a->template_source_id(), b->template_source_id());
  EXPECT_EQ(tree(*a), tree(*b));  // the second executor reuses the compiled template
  EXPECT_EQ(wt::_template_cache.entries().size(), 1u);

  // A single leading space gives another digest, so the text is not trimmed before hashing.
  auto padded = Executor::from_string(rt, std::string(" ") + kRuleTemplate);
  EXPECT_NE(padded->template_source_id(), a->template_source_id());

  // A given id is used exactly as passed, with its spaces and without the "string:" prefix.
  auto named = Executor::from_string(rt, "{{ x }}", std::string("  my id "));
  EXPECT_EQ(named->template_source_id(), "  my id ");
}

TEST_F(WhenRuleExecutor, AGivenIdUsedForAnotherTextReplacesTheEntry) {
  auto first = Executor::from_string(rt, "first {{ x }}", std::string("shared"));
  auto second = Executor::from_string(rt, "second {{ x }}", std::string("shared"));
  // The second text replaces the cache entry, but the first executor holds on to its own compiled
  // template. That is why both still render their own text below.
  EXPECT_NE(tree(*first), tree(*second));
  EXPECT_EQ(entry("shared")->content_hash, wt::md5_hex("second {{ x }}"));
  EXPECT_EQ(first->populate_template(Value{{"x", 1}}), "first 1");
  EXPECT_EQ(second->populate_template(Value{{"x", 1}}), "second 1");
}

TEST_F(WhenRuleExecutor, FromFileNormalisesThePathAndReadsUtf8Text) {
  ScratchDir dir;
  // The file mixes both kinds of line ending that need translating: "\r\n" and a lone "\r" each
  // become "\n" in the content.
  dir.write("rules/x.dsl", "a\r\nb\rc {{ v }}\n");
  dir.enter();
  // The cache key is built from the normalised path, so different spellings such as
  // "./rules//x.dsl" and "rules/x.dsl" lead to the same id.
  auto e = Executor::from_file(rt, "./rules//x.dsl");
  EXPECT_EQ(e->template_source_id(), "file:rules/x.dsl");
  EXPECT_EQ(e->template_content(), "a\nb\nc {{ v }}\n");
  EXPECT_EQ(e->get_template_variables(), wt::TextSet{"v"});

  struct Case {
    const char* in;
    const char* out;
  };
  // Normalising works on the text alone. It keeps "..", because dropping "a/.." could name another
  // file when a is a symbolic link. Two leading slashes are kept, as POSIX allows them a meaning
  // of their own, while three or more become one, and an empty path becomes ".".
  for (auto [in, out] : std::vector<Case>{{"rules/x.dsl/", "rules/x.dsl"},
                                          {"/a//b/./c", "/a/b/c"},
                                          {"a/../b", "a/../b"},
                                          {".", "."},
                                          {"", "."},
                                          {"//net/x", "//net/x"},
                                          {"///x", "/x"}}) {
    EXPECT_EQ(wt::normalise_path_text(in), out) << in;
  }
  EXPECT_EQ(wt::path_stem("/strategies/momentum.dsl"), "momentum");
  // Only the last suffix is removed. A leading dot does not start a suffix, and a slash at the end
  // is ignored.
  EXPECT_EQ(wt::path_stem("rules/a.tar.gz"), "a.tar");
  EXPECT_EQ(wt::path_stem(".hidden"), ".hidden");
  EXPECT_EQ(wt::path_stem("rules/plain/"), "plain");
}

TEST_F(WhenRuleExecutor, FromFileOnAnEmptyFileMakesAnExecutorWithoutVariables) {
  ScratchDir dir;
  auto path = dir.write("empty.dsl", "");
  // An empty file is accepted although from_string refuses empty text, so the check for blank text
  // belongs to that way in and not to the executor itself.
  auto e = Executor::from_file(rt, path);
  EXPECT_TRUE(e->get_template_variables().empty());
  // The pair holds the verdict and the set of missing names; with no variables, even empty
  // arguments are complete.
  EXPECT_EQ(e->validate_template_args(Value::object()), std::make_pair(true, wt::TextSet{}));
  EXPECT_EQ(e->populate_template(Value::object()), "");
}

TEST_F(WhenRuleExecutor, FromFileFailures) {
  ScratchDir dir;
  dir.write("rules/keep.txt", "x");
  auto missing = (dir.path() / "nope.dsl").string();
  EXPECT_EQ(messageOf<wt::FileNotFoundError>([&] { Executor::from_file(rt, missing); }),
            "Template file not found: " + missing);

  auto directory = (dir.path() / "rules").string();
  auto message = messageOf<wt::OSError>([&] { Executor::from_file(rt, directory); });
  // Looking backwards from position 0 can match only at the start, so this tests a prefix. The
  // reason after it comes from the system and is left open.
  EXPECT_EQ(message.rfind("Failed to read template file " + directory + ": ", 0), 0u) << message;

  // A named pipe is refused at once instead of waiting for a writer that never comes.
  auto pipe = (dir.path() / "pipe.dsl").string();
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_EQ(messageOf<wt::OSError>([&] { Executor::from_file(rt, pipe); }),
            "Failed to read template file " + pipe + ": not a regular file");

  // The byte 0xff cannot occur in UTF-8 at all. In the next file 0xc3 opens a two-byte character
  // that the end of the file cuts off, while the third has it complete.
  auto bad = dir.write("bad.dsl", std::string("ok\n\xff\xfe"));
  EXPECT_THROW(Executor::from_file(rt, bad), wt::UnicodeDecodeError);
  auto truncated = dir.write("cut.dsl", std::string("caf\xc3"));
  EXPECT_THROW(Executor::from_file(rt, truncated), wt::UnicodeDecodeError);
  auto fine = dir.write("utf8.dsl", "caf\xc3\xa9 {{ x }}");
  EXPECT_EQ(Executor::from_file(rt, fine)->populate_template(Value{{"x", 1}}), "caf\xc3\xa9 1");
  // Only the last file was compiled. All the failures before it left the cache untouched.
  EXPECT_TRUE(wt::_template_cache.entries().size() == 1u);
}

// Bytes that are not UTF-8 are refused alike whichever way they come in: a file, a text given to
// the executor, a text given to the manager; with the same decoding error, before anything is
// compiled, registered or loaded into the runtime.
TEST_F(WhenRuleExecutor, TextThatIsNotUtf8IsRefusedAlikeOnEveryWayIn) {
  ScratchDir dir;
  // Three ways to break UTF-8: a byte that is not allowed anywhere, a character cut short, and an
  // encoded surrogate (ED A0 80 would be U+D800), which a decoder looking only at the byte pattern
  // would let through.
  for (const std::string& bad : {std::string("r = \"if SPY price > 1: say \xff\"\nstart: r"),
                                std::string("caf\xc3"), std::string("\xed\xa0\x80 {{ x }}")}) {
    SCOPED_TRACE(::testing::PrintToString(bad));
    const auto file = dir.write("bad.dsl", bad);
    // The message from the file route is the yardstick for the other four calls, so they must
    // agree on its wording and on the position it reports.
    const std::string expected = messageOf<wt::UnicodeDecodeError>([&] { Executor::from_file(rt, file); });
    ASSERT_NE(expected.find("'utf-8' codec can't decode byte 0x"), std::string::npos) << expected;
    EXPECT_EQ(messageOf<wt::UnicodeDecodeError>([&] { Executor::from_string(rt, bad); }), expected);
    EXPECT_EQ(messageOf<wt::UnicodeDecodeError>([&] { Executor::from_string(rt, bad, "mine"); }), expected);
    wt::WhenRuleMultiTemplateManager manager{rt};
    EXPECT_EQ(messageOf<wt::UnicodeDecodeError>([&] { manager.from_string(bad, "bad"); }), expected);
    EXPECT_EQ(messageOf<wt::UnicodeDecodeError>([&] { manager.from_file(file, "bad"); }), expected);
    // A refused text must not leave its name behind in the manager.
    EXPECT_TRUE(manager.get_template_names().empty());
  }
  EXPECT_TRUE(wt::_template_cache.entries().empty());
  EXPECT_TRUE(rt.ids().empty());
}

// A path or name with bytes that are not UTF-8 is shown in error texts with those bytes escaped;
// the rest of the text stays as it is.
TEST_F(WhenRuleExecutor, ErrorTextsEscapeBytesThatAreNotUtf8) {
  ScratchDir dir;
  // The name has a valid two-byte character next to the stray byte 0xff. The first must come out
  // unchanged, the second as the four characters \xff.
  const auto missing = (dir.path() / "caf\xc3\xa9-\xff.dsl").string();
  EXPECT_EQ(messageOf<wt::FileNotFoundError>([&] { Executor::from_file(rt, missing); }),
            "Template file not found: " + (dir.path() / "caf\xc3\xa9-\\xff.dsl").string());
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { Executor::from_builtin(rt, "x\xfe"); })
                .rfind("Built-in template 'x\\xfe' not found. Available: ", 0),
            0u);
  auto e = Executor::from_string(rt, "a = \"if SPY price > 1: say up\"\nstart: a");
  // The odd name itself is accepted. Only the second activation fails, because the name is then in
  // use, and that gives the message to be checked.
  e->create_and_activate("\xc3", Value::object());
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { e->create_and_activate("\xc3", Value::object()); }),
            "Template '\\xc3' is already active");
}

// A name that is text shows in error texts as typed, in any script; its control characters and
// bytes that are not UTF-8 are written out as the log writes them.
TEST_F(WhenRuleExecutor, ErrorTextsQuoteANameThatIsTextAsTyped) {
  const struct {
    std::string name, shown;
  } names[] = {
      {"\u682a\u5f0f", "\u682a\u5f0f"},
      {"\U0001F4C8\U0001F468\u200d\U0001F469", "\U0001F4C8\U0001F468\u200d\U0001F469"},
      {"e\u0301te\u0301", "e\u0301te\u0301"},
      {"a\x1b[2Jb", "a\\x1b[2Jb"},
      {"nel\xc2\x85", "nel\\u0085"},
      {"\xff\xfe", "\\xff\\xfe"},
  };
  auto e = Executor::from_string(rt, "a = \"if SPY price > 1: say up\"\nstart: a");
  for (const auto& n : names) {
    SCOPED_TRACE(n.shown);
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { Executor::from_builtin(rt, n.name); })
                  .rfind("Built-in template '" + n.shown + "' not found. Available: ", 0),
              0u);
    e->create_and_activate(n.name, Value::object());
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { e->create_and_activate(n.name, Value::object()); }),
              "Template '" + n.shown + "' is already active");
  }
}

TEST_F(WhenRuleExecutor, ATemplateThatCannotBeParsedMakesNoExecutorAndNoEntry) {
  EXPECT_THROW(Executor::from_string(rt, "{% if x %}open", std::string("broken")), dealwire::tmpl::TemplateError);
  EXPECT_EQ(entry("broken"), nullptr);
  // An earlier entry under the key survives a failed recompilation.
  Executor::from_string(rt, "fine {{ x }}", std::string("broken"));
  // A copy, not a pointer: if the failed compilation did change the entry, a pointer would show
  // the changed state on both sides of the comparison.
  auto before = *entry("broken");
  // The new text has to compile before it takes the place of the old entry, so a failure leaves
  // digest, time and tree as they were.
  EXPECT_THROW(Executor::from_string(rt, "{% for %}", std::string("broken")), dealwire::tmpl::TemplateError);
  EXPECT_EQ(*entry("broken"), before);
}

TEST_F(WhenRuleExecutor, CacheReusesBySourceAndContent) {
  double fakeNow = 1000.5;
  // The clock reads fakeNow by reference. With a fixed value the recorded compile time can be
  // compared exactly.
  wt::_template_cache.set_clock([&] { return fakeNow; });
  auto a = wt::_template_cache.get_template("k1", "text {{ a }}");
  auto again = wt::_template_cache.get_template("k1", "text {{ a }}");
  EXPECT_EQ(a.ast().root(), again.ast().root());
  EXPECT_EQ(entry("k1")->mtime, 1000.5);  // no file of that name: the compile time

  // The key alone is not enough for a hit: the same key with another text is compiled again and
  // overwrites the entry.
  auto other = wt::_template_cache.get_template("k1", "other {{ a }}");
  EXPECT_NE(other.ast().root(), a.ast().root());
  EXPECT_EQ(entry("k1")->content_hash, wt::md5_hex("other {{ a }}"));

  // The text alone is not enough either. Equal text under a second key gets its own tree, which
  // leaves two entries, k1 and k2.
  auto k2 = wt::_template_cache.get_template("k2", "other {{ a }}");
  EXPECT_NE(k2.ast().root(), other.ast().root());
  EXPECT_EQ(wt::_template_cache.entries().size(), 2u);
  // The cache outlives this test and the lambda refers to a local variable, so the clock must be
  // taken out before the function ends.
  wt::_template_cache.set_clock({});
}

TEST_F(WhenRuleExecutor, CacheRecompilesWhenTheNamedFileIsNewer) {
  ScratchDir dir;
  // The path itself is used as the key here, since the cache looks up the modification time of a
  // file named by the key.
  auto path = dir.write("t.dsl", "x").string();
  setModificationTime(path, 1'700'000'000);
  auto first = wt::_template_cache.get_template(path, "{{ a }}");
  EXPECT_EQ(entry(path)->mtime, 1'700'000'000.0);

  // An equal time counts as fresh; only a later one makes the entry stale.
  auto same = wt::_template_cache.get_template(path, "{{ a }}");  // entry mtime equals the file's
  EXPECT_EQ(same.ast().root(), first.ast().root());

  setModificationTime(path, 1'700'000'100);  // touched, text unchanged
  // The digest still matches, yet the file is 100 seconds newer, so the template is compiled
  // again. The entry takes over the new time, without which later lookups would find it stale
  // again.
  auto touched = wt::_template_cache.get_template(path, "{{ a }}");
  EXPECT_NE(touched.ast().root(), first.ast().root());
  EXPECT_EQ(entry(path)->mtime, 1'700'000'100.0);
}

TEST_F(WhenRuleExecutor, ClearingTheCacheLeavesExecutorsRendering) {
  auto before = Executor::from_string(rt, kRuleTemplate);
  wt::_template_cache.clear();
  EXPECT_TRUE(wt::_template_cache.entries().empty());
  auto after = Executor::from_string(rt, kRuleTemplate);
  // The first executor still holds its tree, so the new one cannot have landed at the same address
  // by chance.
  EXPECT_NE(tree(*before), tree(*after));  // compiled anew
  Value args{{"sym", "SPY"}, {"level", 450}, {"qty", 1}};
  EXPECT_EQ(before->populate_template(args), after->populate_template(args));
}

TEST_F(WhenRuleExecutor, FromBuiltinTakesOnlyExactKeys) {
  auto e = Executor::from_builtin(rt, "algo_flipper.dsl");
  EXPECT_EQ(e->template_source_id(), "builtin:algo_flipper.dsl");
  // Addresses are compared to show that the executor and its loader both work on the caller's
  // runtime and not on a copy.
  EXPECT_EQ(&e->whenrule_runtime(), &rt);
  EXPECT_EQ(e->dsl_loader().whenruleRuntime, &rt);
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { Executor::from_builtin(rt, "algo_flipper"); }),
            "Built-in template 'algo_flipper' not found. Available: algo_flipper.dsl, simple_flipper.dsl, "
            "breakout_monitor.dsl, mean_reversion.dsl, multi_symbol_flipper.dsl");
}

TEST_F(WhenRuleExecutor, ValidationCountsEveryKeyAndIgnoresExtras) {
  auto e = Executor::from_string(rt, kRuleTemplate);
  EXPECT_EQ(e->validate_template_args(Value::object()),
            std::make_pair(false, wt::TextSet{"level", "qty", "sym"}));
  // A key with a null value counts as given, which is what lets the builders pass null for options
  // that are not set.
  EXPECT_EQ(e->validate_template_args(Value{{"sym", nullptr}, {"level", 1}, {"qty", 1}, {"extra", 1}}),
            std::make_pair(true, wt::TextSet{}));
  // Arguments that are no object are an error of kind, not an incomplete set, so this throws
  // instead of returning false.
  EXPECT_THROW(e->validate_template_args(Value::array()), wt::TypeError);

  // The caller gets a set of its own. Adding and removing names in it must not change what the
  // executor asks for, as the check below shows.
  auto copy = e->get_template_variables();
  copy.insert("invented");
  copy.erase("sym");
  EXPECT_EQ(e->validate_template_args(Value{{"level", 1}, {"qty", 1}}).second, wt::TextSet{"sym"});
}

TEST_F(WhenRuleExecutor, RenderingErrors) {
  auto e = Executor::from_string(rt, kRuleTemplate);
  // Missing names are found before rendering starts and are listed sorted, in quotes and braces.
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { e->populate_template(Value{{"sym", "SPY"}, {"level", 1}}); }),
            "Missing required template variables: {'qty'}");
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { e->populate_template(Value{{"sym", "SPY"}}); }),
            "Missing required template variables: {'level', 'qty'}");

  // The loop stands on the second line to make the reported position telling. The argument items
  // is present, so the check for missing names passes and the failure comes from rendering: 5
  // cannot be iterated.
  auto loop = Executor::from_string(rt, "line\n{% for s in items %}{{ s }}{% endfor %}");
  try {
    loop->populate_template(Value{{"items", 5}});
    // Reached only if no exception came; without it the test would pass silently.
    FAIL() << "rendered";
  } catch (const dealwire::tmpl::TemplateError& err) {
    std::string text = err.what();
    EXPECT_EQ(text.rfind("Template rendering failed: ", 0), 0u) << text;
    EXPECT_EQ(err.line(), 2);
    EXPECT_EQ(text.find("(line"), text.rfind("(line")) << "position given once: " << text;
  }
  // A rendering failure is a value error, as is every other failure of bad arguments; nothing is
  // loaded when it happens.
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { loop->populate_template(Value{{"items", 5}}); })
                .rfind("Template rendering failed: 'int' object is not iterable", 0),
            0u);
  // Rendering comes before loading and registering, so the failed name does not show up among the
  // active templates.
  EXPECT_THROW(loop->create_and_activate("x", Value{{"items", 5}}), std::invalid_argument);
  EXPECT_TRUE(loop->active_templates().empty());
}

TEST_F(WhenRuleExecutor, RenderingKeepsTheLinesOfStatementsAndComments) {
  // To the template engine the "#" line is plain text, so its variable is filled in. Each set
  // statement vanishes but leaves its line break, and the third line its two spaces, so four lines
  // stay four and line numbers still agree with the source. The names b and c are set inside and
  // are not asked for.
  auto e = Executor::from_string(rt, "# head {{ a }}\n{% set b = a %}\n  {% set c = 2 %}\nv={{ b }}{{ c }}");
  EXPECT_EQ(e->get_template_variables(), wt::TextSet{"a"});
  // The real 1.0 keeps its decimal and is followed directly by the integer 2, hence "1.02". The
  // unused argument is ignored.
  EXPECT_EQ(e->populate_template(Value{{"a", 1.0}, {"unused", true}}), "# head 1.0\n\n  \nv=1.02");
}
