/*
 * Checks the template engine of dealwire::tmpl from source text to rendered output, and the errors
 * and limits on the way. Golden cases read from JSON fixtures become one parameterised suite,
 * while the remaining tests hold their templates inline and go mostly through the small `render`
 * helper, which compiles and renders in one step. The variables reach a template only at render
 * time, so a fault in the syntax shows when compiling and one that depends on a value shows when
 * rendering. Error tests pin the wording and the position, counted from 1. The limit tests try a
 * size just inside a bound and one beyond it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dealwire/tmpl.hpp"
#include "dealwire/whenrule_executor.hpp"
#include "hobkit/pytext.hpp"
#include "hobkit/text.hpp"
#include "support/nested_value.hpp"

using namespace dealwire::tmpl;
using hobkit::Value;

namespace {

// Throws when the file cannot be opened, so that an absent fixture is named instead of surfacing
// as a parse error on empty text. For golden.json this happens while the suite's parameters are
// generated, before a test body runs.
Value load_fixture(const std::string& name) {
  std::ifstream in(std::string(QUORVEX_FIXTURES_DIR) + "/tmpl/" + name);
  if (!in) throw std::runtime_error("missing fixture " + name);
  std::stringstream text;
  text << in.rdbuf();
  return Value::parse(text.str());
}

// Compiles afresh at each call. An exception may come from either step, so a test that must tell a
// compile error from a render error calls `compile` on its own.
std::string render(std::string_view source, const Value& vars = Value::object()) {
  return compile(source).render(vars);
}

// Gives an empty text when n is zero or negative.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Golden renderings made once with the reference implementation of the syntax
// (tests/fixtures/tmpl/golden.json): plain values, literals, operators, scoping of set and for,
// whitespace control under every combination of block trimming and left-stripping, templates
// that must be refused, and the built-in rule templates with the arguments their builders make.
struct GoldenCase {
  // The name as GoogleTest accepts it, made unique by `golden_cases`; the readable name stays in
  // `data` under "name".
  std::string name;
  Value data;
};

std::vector<GoldenCase> golden_cases() {
  std::vector<GoldenCase> out;
  const Value doc = load_fixture("golden.json");
  for (const Value& c : doc.at("cases")) {
    // GoogleTest wants parameter names that are unique and made of letters, digits and
    // underscores. The running index, which is the number of cases stored so far, keeps two equal
    // names apart, and other characters turn into underscores: a third case called "set in for"
    // becomes "2_set_in_for".
    std::string id = std::to_string(out.size()) + "_";
    for (char ch : c.at("name").get<std::string>()) id += hobkit::text::isAsciiAlnum(ch) ? ch : '_';
    out.push_back({id, c});
  }
  return out;
}

// GoogleTest finds this function through the namespace of its argument, so it has to stay beside
// `GoldenCase`. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

class Golden : public testing::TestWithParam<GoldenCase> {};

TEST_P(Golden, RendersLikeTheReference) {
  const Value& c = GetParam().data;
  const std::string source = c.at("template").get<std::string>();
  // A case that leaves out a whitespace switch runs with that switch off.
  const Environment env(Settings{c.value("trim_blocks", false), c.value("lstrip_blocks", false)});
  SCOPED_TRACE(c.at("name").get<std::string>() + "\n--- template ---\n" + source);
  // Compiling and rendering stand in one expression because a refused template may fail at either
  // stage; the reference's own error text is shown on failure but not compared.
  if (c.contains("error")) {
    EXPECT_THROW(env.compile(source).render(c.at("vars")), TemplateError) << "reference: " << c.at("error");
  } else {
    // Declared outside the macro, since ASSERT_NO_THROW runs its statement in a scope of its own.
    // If that assertion fails, the test returns and the checks below are skipped.
    std::string got;
    ASSERT_NO_THROW(got = env.compile(source).render(c.at("vars")));
    EXPECT_EQ(got, c.at("output").get<std::string>());
  }
  // Independent of the rendering result: the names come from the parsed tree alone, and comparing
  // sets leaves order and repetition in the fixture without effect.
  if (c.contains("undeclared")) {
    std::set<std::string> expected;
    for (const Value& n : c.at("undeclared")) expected.insert(n.get<std::string>());
    EXPECT_EQ(undeclared_variables(env.parse(source)), expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Tmpl, Golden, testing::ValuesIn(golden_cases()),
                         [](const testing::TestParamInfo<GoldenCase>& info) { return info.param.name; });

TEST(Tmpl, BuiltinFixtureHoldsTheLibraryTexts) {
  // The golden renderings of the built-in rule templates were made from this fixture; they speak
  // for the library only while its table carries the very same texts, in the same order.
  const Value builtins = load_fixture("builtin_templates.json");
  const auto& table = dealwire::whenrule_templates::BUILTIN_TEMPLATES;
  // Has to be an ASSERT, because the loop below indexes the table by the fixture's count and would
  // run past its end if the fixture were longer.
  ASSERT_EQ(builtins.size(), table.size());
  // Pairs the nth fixture entry with the nth table row, so the order in which `items()` yields the
  // entries is part of what is checked.
  std::size_t i = 0;
  for (const auto& [name, text] : builtins.items()) {
    EXPECT_EQ(table[i].name, name);
    EXPECT_EQ(table[i].text, text.get<std::string>()) << name;
    ++i;
  }
}

TEST(Tmpl, BuiltinTemplatesHaveTheVariablesTheyRead) {
  // The executor finds variables with block trimming and left-stripping on; names that only
  // appear in "#" comment lines, loop variables and names set in the template are no variables.
  const Value builtins = load_fixture("builtin_templates.json");
  const Environment env(Settings{true, true});
  using Names = std::set<std::string>;
  const std::vector<std::pair<std::string, Names>> expected = {
      {"algo_flipper.dsl",
       {"watch_symbol", "algo_symbol", "trade_symbol", "evict_symbol", "timeframe", "algo", "qty", "offset",
        "profit_pts", "loss_pts", "flip_sides"}},
      {"simple_flipper.dsl", {"buy_condition", "sell_condition", "action_buy", "action_sell"}},
      {"breakout_monitor.dsl", {"symbol", "high_level", "low_level", "qty"}},
      {"mean_reversion.dsl", {"symbol", "timeframe", "rsi_low", "rsi_high", "qty"}},
      {"multi_symbol_flipper.dsl", {"symbols", "base_timeframe", "base_algo", "default_qty"}},
  };
  // The loop below walks the expected list only, so without this count a template added to the
  // fixture but not listed here would go unnoticed.
  ASSERT_EQ(builtins.size(), expected.size());
  for (const auto& [name, names] : expected) {
    EXPECT_EQ(undeclared_variables(env.parse(builtins.at(name).get<std::string>())), names) << name;
  }
}

TEST(Tmpl, ErrorsSayWhatAndWhere) {
  struct Case {
    const char* source;
    const char* message;
    int line;
    int column;
  };
  // Columns count characters, not bytes: after two accented letters and a space the open tag is at
  // column 4, though it is the sixth byte. An early end is reported just past the last character,
  // so "{{ s }}" of seven characters gives column 8. A fault inside a text literal points at its
  // opening quote, as the truncated escape at column 4 shows. In the last case the closing line
  // break does not move the end to a third line.
  const std::vector<Case> cases = {
      {"a\n{% if x %}\nb", "unexpected end of template, expected 'endif' to close the 'if' of line 2", 3, 2},
      {"{% for s in l %}\n{{ s }}", "expected 'endfor' to close the 'for' of line 1", 2, 8},
      {"{% if x %}\n  {% endfor %}", "unexpected tag 'endfor', expected 'else' or 'endif'", 2, 6},
      {"{% endset %}", "unexpected tag 'endset'", 1, 4},
      {"ok\n{{ x $ y }}", "unexpected character '$'", 2, 6},
      {"ok\n  {{ 'abc }}", "text literal is not closed", 2, 6},
      {"\u00e9\u00e9 {{ x", "tag is not closed, expected '}}'", 1, 4},
      {"{% if x %}{% frobnicate %}{% endif %}", "unknown tag 'frobnicate'", 1, 14},
      {"{{ x|upper }}", "unknown filter 'upper'", 1, 6},
      {"{{ x y }}", "expected '}}', got 'y'", 1, 6},
      {"{{ (x }}", "unexpected '}', expected ')'", 1, 7},
      {"{% set true = 1 %}", "cannot assign to 'true'", 1, 8},
      {"{% for x in l %}{% set loop = 1 %}{% endfor %}", "cannot assign to 'loop'", 1, 24},
      {"{{ '\\x4' }}", "truncated \\xXX escape", 1, 4},
      {"{# note #}", "comments ('{#') are not supported", 1, 1},
      // Lines are counted after "\r\n" and a lone "\r" became line breaks.
      {"a\r\nb\rc\r\n  {{ x $ }}", "unexpected character '$'", 4, 8},
      {"{% set s -%}\r\n{{ x }}\r\n", "expected 'endset' to close the 'set' of line 1", 2, 8},
  };
  for (const Case& c : cases) {
    try {
      compile(c.source);
      // Without this a source that compiles would pass silently, as the checks are all in the
      // handler.
      ADD_FAILURE() << "compiled: " << c.source;
    } catch (const TemplateError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.source << "\n" << e.what();
      EXPECT_EQ(e.line(), c.line) << c.source;
      EXPECT_EQ(e.column(), c.column) << c.source;
      const std::string where = " (line " + std::to_string(c.line) + ", column " + std::to_string(c.column) + ")";
      // `what()` is exactly the bare message followed by the position, so a caller may show
      // `message()` and place the position itself.
      EXPECT_EQ(e.message() + where, e.what());
      EXPECT_NE(e.message().find(c.message), std::string::npos) << e.message();
    }
  }
}

TEST(Tmpl, RenderErrorsSayWhatAndWhere) {
  struct Case {
    const char* source;
    Value vars;
    const char* what;
  };
  // The position is that of the operation that failed, not of the name's origin. In the last case
  // assigning the undefined `nope` to `v` is accepted; the error arises at the "+" in column 24
  // and still names 'nope'. In "c.k.z" the missing key `k` is likewise tolerated until the second
  // dot, at column 7, reads from it.
  const std::vector<Case> cases = {
      {"{{ a }}\n{{ u.x }}", {{"a", 1}}, "'u' is undefined (line 2, column 5)"},
      {"{% set p = s + 1 %}", {{"s", "x"}}, "can only concatenate str (not \"int\") to str (line 1, column 14)"},
      {"{{ c.k.z }}", {{"c", Value::object()}}, "'dict object' has no attribute 'k' (line 1, column 7)"},
      {"{{ t.get('a') }}", {{"t", "s"}}, "'str object' has no attribute 'get' (line 1, column 5)"},
      {"\n\n{% for x in n %}{% endfor %}", {{"n", nullptr}}, "'NoneType' object is not iterable (line 3, column 13)"},
      {"{% set v = nope %}{{ v + 'x' }}", Value::object(), "'nope' is undefined (line 1, column 24)"},
  };
  for (const Case& c : cases) {
    // Compiled outside the try block, so a compile error cannot be mistaken for the expected
    // render error: it would leave the test as an uncaught exception and fail it.
    const Template t = compile(c.source);
    try {
      t.render(c.vars);
      ADD_FAILURE() << "rendered: " << c.source;
    } catch (const TemplateError& e) {
      EXPECT_STREQ(e.what(), c.what);
      EXPECT_TRUE(std::string(c.what).starts_with(e.message() + " (line ")) << e.message();
    }
  }
}

TEST(Tmpl, ErrorWithoutPositionIsItsMessage) {
  // Zero stands for "no position", which cannot clash with a real one because lines and columns
  // start at 1.
  const TemplateError e("the template was never compiled");
  EXPECT_EQ(e.line(), 0);
  EXPECT_EQ(e.column(), 0);
  EXPECT_STREQ(e.what(), "the template was never compiled");
  EXPECT_EQ(e.message(), e.what());
}

TEST(Tmpl, RefusesSyntaxItDoesNotOffer) {
  // Constructs of the wider double-brace syntax that this engine does not implement must fail
  // clearly instead of rendering something else.
  const Value vars = {{"x", 1}, {"d", {{"k", 1}}}, {"t", "ab"}, {"l", {1, 2}}};
  for (const char* source : {
           "{% if x %}a{% elif x %}b{% endif %}",
           "{{ x != 1 }}",
           "{{ x and x }}",
           "{{ x - 1 }}",
           "{{ -1 }}",
           "{{ x if x else 2 }}",
           "{{ [1, 2] }}",
           "{{ 'a' ~ 'b' }}",
           "{{ l[0] }}",
           "{{ t.upper() }}",
           "{{ x() }}",
           "{{ d.get('k', 1, 2) }}",
           "{{ d.get() }}",
           "{{ x|string() }}",
           "{{ x|int }}",
           "{% raw %}x{% endraw %}",
           "{%+ if x %}a{% endif %}",
           "{% for i in l %}{{ loop.index }}{% endfor %}",
           "{% for i in l %}{{ loop }}{% endfor %}",
           "{% for i in l if i %}{% endfor %}",
           "{% for i in l %}{% else %}{% endfor %}",
           "{% for a, b in l %}{% endfor %}",
           "{% set a, b = 1, 2 %}",
           "{% for c in t %}{{ c }}{% endfor %}",
           "{% for k in d %}{{ k }}{% endfor %}",
           "{{ 0x10 }}",
       }) {
    // Rendering is needed as well as compiling: whether `t` is a text or `d` a mapping, and so not
    // to be looped over, is known only once the variables are there.
    EXPECT_THROW(compile(source).render(vars), TemplateError) << source;
  }
}

TEST(Tmpl, WritesNumbersAsPythonDoes) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Value vars = {{"nan", nan},
                      {"inf", inf},
                      {"ninf", -inf},
                      {"umax", std::numeric_limits<std::uint64_t>::max()},
                      {"imin", std::numeric_limits<std::int64_t>::min()},
                      {"imax", std::numeric_limits<std::int64_t>::max()},
                      {"minus_one", -1.0}};
  EXPECT_EQ(render("{{ nan }} {{ inf }} {{ ninf }} {{ umax }} {{ imin }}", vars),
            "nan inf -inf 18446744073709551615 -9223372036854775808");
  // The largest signed value plus one still fits the unsigned 64-bit range and stays an exact
  // integer. Adding -1.0 makes the sum a floating-point number, in which the one is lost to
  // rounding. A floating-point literal too large to hold becomes infinity.
  EXPECT_EQ(render("{{ imax + 1 }} {{ imin + minus_one }} {{ nan == nan }} {{ 1e999 }}", vars),
            "9223372036854775808 -9.223372036854776e+18 False inf");
  EXPECT_EQ(render("{{ nan|string }}{% if nan %} true{% endif %}", vars), "nan true");
  // The sum, 36893488147419103230, exceeds the unsigned range and is refused rather than wrapped
  // round. The integer literal on the next line is too large as well, but is already refused when
  // compiling.
  EXPECT_THROW(render("{{ umax + umax }}", vars), TemplateError);
  EXPECT_THROW(compile("{{ 99999999999999999999999 }}"), TemplateError);
}

TEST(Tmpl, RendersWithAnyMappingAndRefusesOtherVariables) {
  const Template t = compile("[{{ a }}]");
  // A null value counts as a mapping without entries, and an undefined variable writes nothing.
  EXPECT_EQ(t.render(Value()), "[]");
  EXPECT_EQ(t.render(Value::object()), "[]");
  EXPECT_EQ(t.render({{"a", "x"}, {"extra", 1}}), "[x]");
  EXPECT_THROW(t.render(Value::array({1})), TemplateError);
  EXPECT_THROW(t.render(Value("a")), TemplateError);
}

TEST(Tmpl, UncompiledTemplateRefusesToRender) {
  const Template t;
  EXPECT_FALSE(t.valid());
  EXPECT_THROW(t.render(Value::object()), TemplateError);
  EXPECT_TRUE(undeclared_variables(t.ast()).empty());
}

TEST(Tmpl, CopiesShareOneTreeAndRenderIndependently) {
  const Template a = compile("{% for s in l %}{% set t = s + '!' %}{{ t }}{% endfor %}");
  const Template b = a;
  EXPECT_TRUE(a.valid());
  EXPECT_EQ(a.ast().root(), b.ast().root());
  EXPECT_EQ(a.render({{"l", {"x", "y"}}}), "x!y!");
  EXPECT_EQ(b.render({{"l", {"z"}}}), "z!");
  // Repeats the first rendering after the copy was rendered with other values, to show that
  // neither run leaves anything behind in the shared tree.
  EXPECT_EQ(a.render({{"l", {"x", "y"}}}), "x!y!");
}

TEST(Tmpl, RendersFromSeveralThreadsAtOnce) {
  // The list items have no key 'n', so `get` falls back to `d`, which is the thread's number. The
  // output of thread 2 starts "s0_2,s1_2", and values leaking in from another thread would show.
  const Template t = compile("{% for s in l %}{{ s.name + '_' + s.get('n', d)|string }}{% if not loop.last %},{% endif %}{% endfor %}");
  std::vector<std::thread> threads;
  // Sized before the threads start: each thread assigns its own element and the vector never
  // reallocates, so no lock is needed.
  std::vector<std::string> results(4);
  for (int k = 0; k < 4; ++k) {
    // `k` is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, k] {
      Value vars = {{"d", k}, {"l", Value::array()}};
      for (int i = 0; i < 50; ++i) vars["l"].push_back({{"name", "s" + std::to_string(i)}});
      for (int i = 0; i < 200; ++i) results[k] = t.render(vars);
    });
  }
  // The results may be read only after the joins; before that the threads could still be writing
  // them.
  for (auto& th : threads) th.join();
  for (int k = 0; k < 4; ++k) {
    std::string expected;
    for (int i = 0; i < 50; ++i) expected += (i ? "," : "") + ("s" + std::to_string(i)) + "_" + std::to_string(k);
    EXPECT_EQ(results[k], expected);
  }
}

TEST(Tmpl, RefusesTemplatesNestedTooDeeply) {
  // Rendering recurses along the tree: blocks, brackets, not, and operator chains (a + b + ...
  // nests one level per operator) are refused beyond a fixed depth instead of risking the stack.
  for (int n : {300, 5000}) {
    for (const std::string& source : {
             repeat("{% if x %}", n) + repeat("{% endif %}", n),
             repeat("{% for x in l %}", n) + repeat("{% endfor %}", n),
             "{{ " + repeat("(", n) + "x" + repeat(")", n) + " }}",
             "{{ " + repeat("not ", n) + "x }}",
             "{{ x" + repeat(" + x", n) + " }}",
             "{{ x" + repeat(" or x", n) + " }}",
             "{{ x" + repeat(".a", n) + " }}",
             "{{ x" + repeat("|string", n) + " }}",
             "{{ x" + repeat(".get(x", n) + repeat(")", n) + " }}",
         }) {
      EXPECT_THROW(compile(source), TemplateError) << source.substr(0, 40);
    }
  }
  // Realistic depths are fine.
  EXPECT_EQ(render(repeat("{% if x %}", 50) + "deep" + repeat("{% endif %}", 50), {{"x", true}}), "deep");
  // One `x` and 99 additions make 100 operands, hence 100 for the number and a hundred letters for
  // the text.
  EXPECT_EQ(render("{{ x" + repeat(" + x", 99) + " }}", {{"x", 1}}), "100");
  EXPECT_EQ(render("{{ x" + repeat(" + x", 99) + " }}", {{"x", "a"}}), std::string(100, 'a'));
}

TEST(Tmpl, NestingUpToTheLimitIsFineAndOneMoreIsRefused) {
  const auto sources = [&](int n) {
    return std::vector<std::string>{
        repeat("{% if x %}", n) + "in" + repeat("{% endif %}", n),
        repeat("{% set t %}", n) + "in" + repeat("{% endset %}", n),
        "{{ " + repeat("(", n) + "x" + repeat(")", n) + " }}",
        "{{ " + repeat("not ", n) + "x }}",
        // blocks and expressions count together
        repeat("{% for y in l %}", n / 2) + "{{ " + repeat("(", n - n / 2) + "x" + repeat(")", n - n / 2) + " }}" +
            repeat("{% endfor %}", n / 2),
    };
  };
  // `l` holds a single item on purpose. With two, the nested loops would double the turns at each
  // level and run into the render budget instead of testing depth.
  const Value vars = {{"x", true}, {"l", {1}}};
  for (const std::string& source : sources(kMaxNesting)) EXPECT_NO_THROW(render(source, vars)) << source.substr(0, 40);
  for (const std::string& source : sources(kMaxNesting + 1)) {
    try {
      compile(source);
      ADD_FAILURE() << "compiled: " << source.substr(0, 40);
    } catch (const TemplateError& e) {
      // The exact message rules out that a slip in a generated source caused the error.
      EXPECT_EQ(e.message(), "the template is nested too deeply");
      EXPECT_GT(e.line(), 0);
    }
  }
}

TEST(Tmpl, RefusesValuesNestedTooDeeplyToWriteCompareOrJoin) {
  using testsupport::nestedValue;
  struct Case {
    const char* source;
    const char* message;
  };
  const std::string deep = "values nested more than " + std::to_string(kMaxNesting) + " levels deep cannot be ";
  for (bool mappings : {false, true}) {
    SCOPED_TRACE(mappings ? "mappings" : "lists");
    // One level past the limit checks the bound itself; 20,000 levels check that the refusal comes
    // before recursion goes that deep.
    for (int levels : {kMaxNesting + 1, 20'000}) {
      // Every key is there before a deep value is: a mapping that grows copies its entries.
      Value vars = {{"flat", {1}}, {"d", nullptr}, {"e", nullptr}, {"l", nullptr}};
      vars["d"] = nestedValue(levels, mappings);
      // Built separately from `d` but with the same shape, so the comparison meets no early
      // difference that would end it before the depth matters.
      vars["e"] = nestedValue(levels, mappings);
      vars["l"] = Value::array();
      vars["l"].push_back(nestedValue(levels, mappings));
      std::vector<Case> cases = {
          {"{{ d }}", "written (line 1, column 4)"},
          {"\n{{ d|string }}", "written (line 2, column 5)"},
          {"{% if d == e %}{% endif %}", "compared (line 1, column 9)"},
          {"{% for i in l %}{{ i }}{% endfor %}", "written (line 1, column 20)"},
      };
      // "+" joins lists, so these cases have no counterpart for mappings. The deep value stands
      // once as the left operand and once inside the right one, since either side can carry the
      // depth.
      if (!mappings) {
        cases.push_back({"{% set j = d + flat %}", "joined (line 1, column 14)"});
        cases.push_back({"{% set j = flat + l %}", "joined (line 1, column 17)"});
      }
      for (const Case& c : cases) {
        try {
          render(c.source, vars);
          ADD_FAILURE() << "rendered: " << c.source;
        } catch (const TemplateError& e) {
          EXPECT_EQ(e.what(), deep + c.message) << c.source << " with " << levels << " levels";
        }
      }
    }
    // Up to the limit all is as usual.
    const Value vars = {{"flat", {1}}, {"s", nestedValue(kMaxNesting, mappings)}};
    const std::string text = hobkit::pytext::str(vars.at("s"));
    EXPECT_EQ(render("{{ s }}", vars), text);
    EXPECT_EQ(render("{{ s|string }}", vars), text);
    EXPECT_EQ(render("{{ s == s }}", vars), "True");
    if (!mappings) {
      // `s` is a list around a value one level shallower. Joining puts 1 behind that value in the
      // outer list, so the result is no deeper than `s` and may still be written.
      EXPECT_EQ(render("{{ s + flat }}", vars), "[" + hobkit::pytext::str(nestedValue(kMaxNesting - 1)) + ", 1]");
    }
  }
}

TEST(Tmpl, TemplateErrorsAreValueErrors) {
  // One error from compiling and one from rendering, so that callers catching
  // std::invalid_argument receive both kinds.
  EXPECT_THROW(compile("{% if x %}"), std::invalid_argument);
  EXPECT_THROW(render("{% for i in n %}{% endfor %}", {{"n", 1}}), std::invalid_argument);
}

TEST(Tmpl, ParsesWithTheEnvironmentSettings) {
  const std::string source = "a\n  {% if x %}\n  b\n  {% endif %}\nc";
  // By default only the tags vanish: the two spaces before each and the line break after it stay,
  // which leaves lines of blanks. With both settings on, as in the next check, the spaces and the
  // break go too, and a line holding just a tag disappears.
  EXPECT_EQ(Environment().compile(source).render({{"x", 1}}), "a\n  \n  b\n  \nc");
  EXPECT_EQ(Environment(Settings{true, true}).compile(source).render({{"x", 1}}), "a\n  b\nc");
  EXPECT_EQ(compile(source).render({{"x", 1}}), Environment().compile(source).render({{"x", 1}}));
  EXPECT_EQ(undeclared_variables(Environment(Settings{true, true}).parse(source)), std::set<std::string>{"x"});
  EXPECT_THROW(Environment(Settings{true, true}).parse("{% if x %}"), TemplateError);
}

TEST(Tmpl, ARenderThatWouldGrowWithoutBoundIsRefused) {
  // Found by fuzzing: a text doubled again and again, or loops inside loops, made a short
  // template render for seconds and take gigabytes. Both now fail once past the render's budget.
  auto items = [](int n) {
    Value list = Value::array();
    for (int i = 0; i < n; ++i) list.push_back(i);
    return Value::object({{"l", list}});
  };
  auto doubled = [](int times) {
    std::string source = "{% set x = 'ab' %}";
    for (int i = 0; i < times; ++i) source += "{% set x = x + x %}";
    return source + "{{ x }}";
  };
  // Four doublings of two characters give 32.
  EXPECT_EQ(compile(doubled(4)).render(Value::object()), "abababababababababababababababab");
  try {
    // Forty doublings would give 2 * 2^40 bytes. The twentieth alone would already make a text of
    // 2 MiB, so the refusal comes long before memory runs short.
    compile(doubled(40)).render(Value::object());
    ADD_FAILURE() << "a text of 2 TiB was built";
  } catch (const TemplateError& e) {
    EXPECT_EQ(e.message(), "the template writes more than 1 MiB");
    EXPECT_EQ(e.line(), 1);
  }
  // The innermost body is empty, so it is the number of turns that is limited here, not the
  // output. Turns of the three levels add up: 20 + 400 + 8,000 for twenty items, 50 + 2,500 +
  // 125,000 for fifty.
  const char* nested = "{% for a in l %}{% for b in l %}{% for c in l %}{% endfor %}{% endfor %}{% endfor %}done";
  EXPECT_EQ(compile(nested).render(items(20)), "done");            // 8,420 turns
  EXPECT_THROW(compile(nested).render(items(50)), TemplateError);  // 127,550 turns
  // Plain output counts too: a megabyte of copies of one line.
  const std::string line(1024, 'x');
  // 40 * 40 lines of 1,024 bytes are 1,638,400 bytes, over the 1,048,576 of 1 MiB. The loops take
  // just 1,640 turns, far fewer than the 8,420 accepted above, so it is the output that is
  // refused. Thirty items give 921,600 bytes and pass.
  EXPECT_THROW(compile("{% for a in l %}{% for b in l %}" + line + "{% endfor %}{% endfor %}").render(items(40)),
               TemplateError);
  EXPECT_EQ(compile("{% for a in l %}{% for b in l %}" + line + "{% endfor %}{% endfor %}").render(items(30)).size(),
            30u * 30u * 1024u);
}

}  // namespace
