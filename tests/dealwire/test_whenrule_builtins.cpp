// The built-in templates and the argument builders of the flipper templates.
//
// The *.golden fixtures under whenrule/ are renderings of the same templates with the same
// arguments by an independent reference engine of the same template syntax.
#include <gtest/gtest.h>

#include <limits>

#include "whenrule_fixtures.hpp"

using namespace whenrule_test;

namespace {

// The shortest call the builder accepts: seven arguments are given, and offset, profit_pts,
// loss_pts and flip_sides are left to their defaults, which come out as null, null, null and
// "both".
Value algoArgs() { return wt::create_template_args_for_algo_flipper("MNQ", "/NQM5", "/MNQ", "MNQ", 35, "fast-ema", 1); }

// Fixes all arguments but the symbol list, so the multi-symbol cases differ in their
// configurations alone. The list must be built with Value::array, because nested braces of name
// and value pairs would be read as an object.
Value multiArgs(Value symbols) {
  return Value{{"symbols", std::move(symbols)}, {"base_timeframe", 35}, {"base_algo", "fast-ema"}, {"default_qty", 1}};
}

// One rendering to compare: golden is the bare fixture name, to which the comparing test adds the
// directory and the extension, and builtin is the exact key in the template table.
struct BuiltinCase {
  const char* golden;
  const char* builtin;
  Value args;
};

std::vector<BuiltinCase> goldenCases() {
  using wt::create_symbol_config_for_flipper;
  using wt::create_template_args_for_algo_flipper;
  // The algo flipper cases set apart an argument that is absent (null) from one that is given as
  // 0, and mix both: the long-only case has an offset of 2, no profit_pts and a loss_pts of 5. The
  // side "neither" gets through the builder because flip_sides is stored unchecked. The
  // three-symbol case mixes configurations with all, none and only the last of the optional
  // values.
  return {
      {"algo_flipper_defaults", "algo_flipper.dsl", algoArgs()},
      {"algo_flipper_offsets", "algo_flipper.dsl",
       create_template_args_for_algo_flipper("MNQ", "/NQM5", "/MNQ", "MNQ", 35, "fast-ema", 1, 2.5, 4, 7)},
      {"algo_flipper_long_only", "algo_flipper.dsl",
       create_template_args_for_algo_flipper("ES", "/ES", "/MES", "MES", 60, "slow", 3, 2, nullptr, 5, "long")},
      {"algo_flipper_zero_and_unknown_side", "algo_flipper.dsl",
       create_template_args_for_algo_flipper("MNQ", "/NQM5", "/MNQ", "MNQ", 35, "fast-ema", 2, 0, 0, 0, "neither")},
      {"simple_flipper", "simple_flipper.dsl",
       Value{{"buy_condition", "AAPL price < 150"},
             {"sell_condition", "AAPL price > 160"},
             {"action_buy", "buy AAPL 100 MKT"},
             {"action_sell", "sell AAPL 100 MKT"}}},
      {"breakout_monitor", "breakout_monitor.dsl",
       Value{{"symbol", "SPY"}, {"high_level", 450.5}, {"low_level", 440}, {"qty", 10}}},
      {"mean_reversion", "mean_reversion.dsl",
       Value{{"symbol", "QQQ"}, {"timeframe", 300}, {"rsi_high", 70}, {"rsi_low", 30.5}, {"qty", 5}}},
      {"multi_symbol_flipper_three", "multi_symbol_flipper.dsl",
       multiArgs(Value::array({create_symbol_config_for_flipper("MNQ", "/NQM5", "/MNQ", "MNQ"),
                               create_symbol_config_for_flipper("MES", "/ESM5", "/MES", "MES", 60, "slow-ema", 2),
                               create_symbol_config_for_flipper("M2K", "/RTYM5", "/M2K", "M2K", nullptr, nullptr, 3)}))},
      {"multi_symbol_flipper_one", "multi_symbol_flipper.dsl",
       multiArgs(Value::array({create_symbol_config_for_flipper("MNQ", "/NQM5", "/MNQ", "MNQ")}))},
  };
}

}  // namespace

// The order of the table can be seen from outside: the error for an unknown built-in lists the
// names in this order, so moving an entry changes that text as well.
TEST(WhenRuleBuiltins, TableHoldsFiveTextsInOrder) {
  std::vector<std::string> names;
  for (const auto& b : wt::BUILTIN_TEMPLATES) {
    names.emplace_back(b.name);
    EXPECT_FALSE(b.text.empty());
    // Each text opens with a comment line and stops without a final line break. The golden files
    // are compared as whole strings, so an added line break at the end would show up there.
    EXPECT_NE(b.text.back(), '\n') << b.name;
    EXPECT_EQ(b.text.substr(0, 2), "# ") << b.name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"algo_flipper.dsl", "simple_flipper.dsl", "breakout_monitor.dsl",
                                             "mean_reversion.dsl", "multi_symbol_flipper.dsl"}));
  // Lookup is by the whole key, extension and letter case included, and a miss gives a null
  // pointer instead of an exception.
  EXPECT_EQ(wt::find_builtin_template("algo_flipper"), nullptr);
  EXPECT_EQ(wt::find_builtin_template("Algo_Flipper.dsl"), nullptr);
}

TEST(WhenRuleBuiltins, AlgoFlipperArgsHoldElevenKeysInOrder) {
  Value args = algoArgs();
  std::vector<std::string> keys;
  // Iteration follows the order in which the builder inserted the keys, so this checks order as
  // well as presence.
  for (const auto& [k, v] : args.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"algo_symbol", "watch_symbol", "trade_symbol", "evict_symbol", "timeframe",
                                            "algo", "qty", "offset", "profit_pts", "loss_pts", "flip_sides"}));
  // Unset options are stored as null and not left out. All eleven keys are variables of the
  // template, and validation goes by the presence of a key, so a missing one would be refused
  // while a null passes.
  EXPECT_TRUE(args["offset"].is_null());
  EXPECT_TRUE(args["profit_pts"].is_null());
  EXPECT_TRUE(args["loss_pts"].is_null());
  EXPECT_EQ(args["flip_sides"], "both");

  // Numbers are turned into the parameter's kind; flip_sides passes unchanged.
  Value conv = wt::create_template_args_for_algo_flipper("MNQ", "/NQM5", "/MNQ", "MNQ", 35.0, "fast-ema", 2.9, 2, 4.7,
                                                         -7.9, Value::array({1}));
  // The kind is checked apart from the value because JSON numbers compare equal across kinds: 35.0
  // == 35 would hold even if no conversion had taken place.
  EXPECT_TRUE(conv["timeframe"].is_number_integer());
  EXPECT_EQ(conv["timeframe"], 35);
  // Fractions are cut off towards zero, not rounded: 2.9 becomes 2 and 4.7 becomes 4. The negative
  // value below tells this from rounding down, as -7.9 becomes -7 and not -8.
  EXPECT_EQ(conv["qty"], 2);
  // offset goes the other way, from the integer 2 to the real 2.0. The kind matters for the
  // output, since the rendered order then reads 2.0.
  EXPECT_TRUE(conv["offset"].is_number_float());
  EXPECT_EQ(conv["offset"].get<double>(), 2.0);
  EXPECT_EQ(conv["profit_pts"], 4);
  EXPECT_EQ(conv["loss_pts"], -7);
  EXPECT_EQ(conv["flip_sides"], Value::array({1}));
}

TEST(WhenRuleBuiltins, BuildersRefuseValuesOfTheWrongKind) {
  // Starts from a list of valid arguments and spoils the one at position at, so the error can only
  // be about that parameter. Returns the text of the TypeError.
  auto algo = [](int at, Value bad) {
    std::vector<Value> a{"MNQ", "/NQM5", "/MNQ", "MNQ", 35, "fast-ema", 1, nullptr, nullptr, nullptr, "both"};
    a[at] = std::move(bad);
    return messageOf<wt::TypeError>([&] {
      wt::create_template_args_for_algo_flipper(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10]);
    });
  };
  // param includes its quotes, so that 'algo' cannot be matched by a message about 'algo_symbol'.
  struct Case {
    int at;
    Value bad;
    const char* param;
  };
  // Number parameters take neither numeric text such as "35" nor booleans, although both could be
  // converted. Infinity is a number but has no integer to be cut down to, so it is refused as
  // well. Null is refused for timeframe, which is required, while the optional numbers accept it.
  for (const auto& c : std::vector<Case>{{0, nullptr, "'algo_symbol'"},
                                         {1, 5, "'watch_symbol'"},
                                         {3, Value::array(), "'evict_symbol'"},
                                         {4, nullptr, "'timeframe'"},
                                         {4, "35", "'timeframe'"},
                                         {4, true, "'timeframe'"},
                                         {5, nullptr, "'algo'"},
                                         {6, "1", "'qty'"},
                                         {7, "2.5", "'offset'"},
                                         {8, Value::object(), "'profit_pts'"},
                                         {9, false, "'loss_pts'"},
                                         {4, std::numeric_limits<double>::infinity(), "'timeframe'"}}) {
    auto message = algo(c.at, c.bad);
    EXPECT_NE(message.find(c.param), std::string::npos) << c.param << ": " << message;
  }

  // A symbol configuration takes null for its three optional parameters only.
  EXPECT_THROW(wt::create_symbol_config_for_flipper(nullptr, "/NQM5", "/MNQ", "MNQ"), wt::TypeError);
  // Optional means that null is allowed, not that the kind is free: text for timeframe and a
  // number for algo are still refused.
  EXPECT_THROW(wt::create_symbol_config_for_flipper("MNQ", "/NQM5", "/MNQ", "MNQ", "35"), wt::TypeError);
  EXPECT_THROW(wt::create_symbol_config_for_flipper("MNQ", "/NQM5", "/MNQ", "MNQ", nullptr, 7), wt::TypeError);
}

// JSON holds integers from 2^63 on as unsigned numbers; they do not fit the signed integers the
// builders store and must not wrap around into negative quantities.
TEST(WhenRuleBuiltins, IntegersPastTheSignedRangeAreRefusedAsTooLarge) {
  const Value big = std::uint64_t{1} << 63;                      // 9223372036854775808
  const Value biggest = std::numeric_limits<std::uint64_t>::max();  // 18446744073709551615
  // The test depends on the value being held as an unsigned number. Were it stored as signed, the
  // calls below would not reach the range check for unsigned input.
  ASSERT_TRUE(big.is_number_unsigned());
  // Returns the built arguments instead of an error text, because the same helper serves the
  // refused values and, at the end, the limits that are accepted.
  auto algo = [](int at, const Value& v) {
    std::vector<Value> a{"MNQ", "/NQM5", "/MNQ", "MNQ", 35, "fast-ema", 1, nullptr, nullptr, nullptr, "both"};
    a[at] = v;
    return wt::create_template_args_for_algo_flipper(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9],
                                                     a[10]);
  };
  // The counterpart for symbol configurations. Positions 4 to 6 are timeframe, algo and qty, and
  // they start as null, so a case sets just one of them.
  auto config = [](int at, const Value& v) {
    std::vector<Value> a{"MNQ", "/NQM5", "/MNQ", "MNQ", nullptr, nullptr, nullptr};
    a[at] = v;
    return wt::create_symbol_config_for_flipper(a[0], a[1], a[2], a[3], a[4], a[5], a[6]);
  };
  // symbolConfig picks the builder, and at counts within that builder's own argument list: qty is
  // position 6 in both, but for different reasons of order.
  struct Case {
    bool symbolConfig;
    int at;
    const char* param;
  };
  // Only parameters stored as integers are listed. The offset at position 7 is missing because it
  // is kept as a real, where this limit does not apply.
  for (const auto& c : std::vector<Case>{{false, 4, "timeframe"},
                                         {false, 6, "qty"},
                                         {false, 8, "profit_pts"},
                                         {false, 9, "loss_pts"},
                                         {true, 4, "timeframe"},
                                         {true, 6, "qty"}}) {
    for (const Value& v : {big, biggest}) {
      SCOPED_TRACE(std::string(c.param) + " = " + v.dump());
      const auto message = messageOf<wt::TypeError>([&] { c.symbolConfig ? config(c.at, v) : algo(c.at, v); });
      // The quoted name and the reason are searched for as one phrase, so a general complaint
      // about the kind of the value does not pass.
      EXPECT_NE(message.find(std::string("'") + c.param + "' is too large"), std::string::npos) << message;
    }
  }
  // The largest signed integer, unsigned or not, and the smallest still fit.
  const Value largest = std::numeric_limits<std::int64_t>::max();
  // The cast makes an unsigned JSON number of 9223372036854775807, which is 2^63 - 1. It is
  // accepted, so the check goes by the value and not by the unsigned kind, and the comparison with
  // the signed original is numeric.
  EXPECT_EQ(algo(6, Value(static_cast<std::uint64_t>(largest.get<std::int64_t>())))["qty"], largest);
  EXPECT_EQ(algo(6, std::numeric_limits<std::int64_t>::min())["qty"], std::numeric_limits<std::int64_t>::min());
}

TEST(WhenRuleBuiltins, BuildersTakeNamedArguments) {
  // The keys are given in another order than the builder stores them, and only one of the optional
  // ones is present. This shows that the result takes its order from the builder and fills in the
  // rest.
  Value named{{"qty", 1},       {"algo", "fast-ema"},  {"timeframe", 35},      {"evict_symbol", "MNQ"},
              {"algo_symbol", "MNQ"}, {"watch_symbol", "/NQM5"}, {"trade_symbol", "/MNQ"}, {"loss_pts", 7}};
  Value args = wt::create_template_args_for_algo_flipper(named);
  Value expected = wt::create_template_args_for_algo_flipper("MNQ", "/NQM5", "/MNQ", "MNQ", 35, "fast-ema", 1, nullptr,
                                                             nullptr, 7);
  EXPECT_EQ(args, expected);
  EXPECT_EQ(args.dump(), expected.dump());  // same key order too

  Value missing = named;
  // qty has no default in the named form either: leaving it out is an error that names the
  // parameter.
  missing.erase("qty");
  EXPECT_NE(messageOf<wt::TypeError>([&] { wt::create_template_args_for_algo_flipper(missing); }).find("'qty'"),
            std::string::npos);
  Value unknown = named;
  // An unknown key is refused here, so a misspelt name is reported at once. Validation of template
  // arguments is more lenient and ignores extra keys.
  unknown["quantity"] = 1;
  EXPECT_NE(messageOf<wt::TypeError>([&] { wt::create_template_args_for_algo_flipper(unknown); }).find("'quantity'"),
            std::string::npos);
  EXPECT_THROW(wt::create_template_args_for_algo_flipper(Value::array()), wt::TypeError);

  // Unlike the algo flipper arguments, a configuration leaves out options that were not given
  // instead of storing null. The algo_symbol argument is stored under the key name.
  Value four = wt::create_symbol_config_for_flipper(
      Value{{"algo_symbol", "MNQ"}, {"watch_symbol", "/NQM5"}, {"trade_symbol", "/MNQ"}, {"evict_symbol", "MNQ"}});
  EXPECT_EQ(four.dump(), R"({"name":"MNQ","watch_symbol":"/NQM5","trade_symbol":"/MNQ","evict_symbol":"MNQ"})");
  // With all seven values the three options follow in parameter order, and 60.5 is cut to 60.
  Value seven = wt::create_symbol_config_for_flipper("MNQ", "/NQM5", "/MNQ", "MNQ", 60.5, "slow", 2);
  EXPECT_EQ(seven.dump(),
            R"({"name":"MNQ","watch_symbol":"/NQM5","trade_symbol":"/MNQ","evict_symbol":"MNQ","timeframe":60,"algo":"slow","qty":2})");
}

TEST(WhenRuleBuiltins, VariablesAreTheNamesReadWithoutBeingSet) {
  wr::MemoryWhenRuleRuntime rt;
  struct Case {
    const char* name;
    // A set, so the names may be listed here in any order.
    wt::TextSet vars;
  };
  for (const auto& c : std::vector<Case>{
           {"algo_flipper.dsl",
            {"watch_symbol", "algo_symbol", "trade_symbol", "evict_symbol", "timeframe", "algo", "qty", "offset",
             "profit_pts", "loss_pts", "flip_sides"}},
           // the comment line also names symbol and qty
           {"simple_flipper.dsl", {"buy_condition", "sell_condition", "action_buy", "action_sell"}},
           // timeframe occurs only in the comment
           {"breakout_monitor.dsl", {"symbol", "high_level", "low_level", "qty"}},
           {"mean_reversion.dsl", {"symbol", "timeframe", "rsi_high", "rsi_low", "qty"}},
           // the loop variable and the names set inside the loop are no variables
           {"multi_symbol_flipper.dsl", {"symbols", "base_timeframe", "base_algo", "default_qty"}},
       }) {
    auto executor = wt::WhenRuleRuntimeTemplateExecutor::from_builtin(rt, c.name);
    EXPECT_EQ(executor->get_template_variables(), c.vars) << c.name;
  }
}

TEST(WhenRuleBuiltins, RendersLikeTheReferenceEngine) {
  wr::MemoryWhenRuleRuntime rt;
  for (const auto& c : goldenCases()) {
    auto executor = wt::WhenRuleRuntimeTemplateExecutor::from_builtin(rt, c.builtin);
    // The whole text is compared, white space and number formats included. A deliberate change to
    // a built-in template therefore needs its golden files renewed too.
    EXPECT_EQ(executor->populate_template(c.args), fixture(std::string("whenrule/") + c.golden + ".golden")) << c.golden;
  }
}

TEST(WhenRuleBuiltins, AlgoFlipperActionsReadAsDocumented) {
  wr::MemoryWhenRuleRuntime rt;
  auto executor = wt::WhenRuleRuntimeTemplateExecutor::from_builtin(rt, "algo_flipper.dsl");
  auto text = executor->populate_template(algoArgs());
  // The short side is written as a buy with a negative quantity: qty 1 gives -1 here and 1 in the
  // long action below.
  EXPECT_NE(text.find(": cancel MNQ*; evict MNQ* -1 0 MKT; buy /MNQ -1 LIM @ live\""), std::string::npos) << text;
  EXPECT_NE(text.find(": cancel MNQ*; evict MNQ* -1 0 MKT; buy /MNQ 1 LIM @ live\""), std::string::npos) << text;
  // The path is put together from algo_symbol, timeframe and algo, here MNQ, 35 and fast-ema.
  EXPECT_NE(text.find("MNQ.35.algos.fast-ema.stopped is True"), std::string::npos);

  // An offset given as 2 is a real and is written 2.0.
  auto withOffset = executor->populate_template(
      wt::create_template_args_for_algo_flipper("MNQ", "/NQM5", "/MNQ", "MNQ", 35, "fast-ema", 1, 2));
  EXPECT_NE(withOffset.find("buy /MNQ -1 LIM @ (+ live 2.0)\""), std::string::npos) << withOffset;

  // With flip_sides "long" the short action ends after the evict command.
  auto longOnly = executor->populate_template(wt::create_template_args_for_algo_flipper(
      "MNQ", "/NQM5", "/MNQ", "MNQ", 35, "fast-ema", 1, nullptr, nullptr, nullptr, "long"));
  // The closing quote directly after MKT is part of the search text, which proves that no buy
  // command follows.
  EXPECT_NE(longOnly.find("'short') }: cancel MNQ*; evict MNQ* -1 0 MKT\""), std::string::npos) << longOnly;
  EXPECT_NE(longOnly.find("'long') }: cancel MNQ*; evict MNQ* -1 0 MKT; buy /MNQ 1 LIM @ live\""), std::string::npos);
}

// Every rendering is a program that the loader takes whole.
TEST(WhenRuleBuiltins, RenderedProgramsLoad) {
  struct Case {
    const char* golden;
    std::int64_t created;
    size_t starts;
  };
  // The counts grow with the symbols: one symbol creates 5 entries and 1 start, three create 15
  // and 3. The golden files are loaded, not fresh renderings, so this test relies on the
  // comparison above to cover the templates themselves.
  for (const auto& c : std::vector<Case>{{"algo_flipper_defaults", 5, 1},
                                         {"simple_flipper", 4, 1},
                                         {"breakout_monitor", 3, 1},
                                         {"mean_reversion", 3, 1},
                                         {"multi_symbol_flipper_three", 15, 3},
                                         {"multi_symbol_flipper_one", 5, 1}}) {
    // A new runtime for each case keeps the programs apart, so nothing created by an earlier case
    // is present when the next one loads.
    wr::MemoryWhenRuleRuntime rt;
    wr::WhenRuleDSLLoader loader;
    loader.whenruleRuntime = &rt;
    auto result = loader.load(fixture(std::string("whenrule/") + c.golden + ".golden"), true);
    EXPECT_EQ(result.created_count, c.created) << c.golden;
    EXPECT_EQ(result.start_ids.size(), c.starts) << c.golden;
  }
}
