// The multi-template manager: registration, instances, events and look-ups.
#include <gtest/gtest.h>

#include "whenrule_fixtures.hpp"

using namespace whenrule_test;
using Manager = wt::WhenRuleMultiTemplateManager;

namespace {

// Differs in content from kWatch but also uses sym, so spy() serves as arguments for both, and
// registering it under a taken name is a real conflict of sources.
const char* kOther = "# other\nr = \"if {{ sym }} price < 1: say {{ sym }} down\"\nstart: r";
// Holds no placeholders, so it can stand both as finished text for activate_from_populated_dsl and
// as a template without variables.
const char* kOneRuleProgram = "a = \"if SPY price > 1: say up\"\nstart: a";
// Starts with the closing quote of the name, so an expected message is built as "Template 'nope"
// plus this text. A look-up by operator[] adds the list of registered names after it.
const char* kCreateFirst =
    "' not found. You must explicitly create it first using from_builtin(), from_file(), or from_string().";


// The template cache is global and outlives a single test, so it is emptied before and after each
// one. The manager is declared last because it uses rt and clock, and it is destroyed before them.
class WhenRuleManager : public ::testing::Test {
 protected:
  void SetUp() override { wt::_template_cache.clear(); }
  void TearDown() override { wt::_template_cache.clear(); }

  ScriptedRuntime rt;
  ManualClock clock;
  Manager m{rt, {}, clock.clock()};
};

}  // namespace

// The default name is the built-in's file name without .dsl, and that name is the only key for
// look-ups. Registering the same source again returns the same executor and not a second one.
TEST_F(WhenRuleManager, FromBuiltinRegistersOnceUnderTheNameWithoutDsl) {
  auto e = m.from_builtin("algo_flipper.dsl");
  EXPECT_EQ(m.get_template_names(), std::vector<std::string>{"algo_flipper"});
  EXPECT_EQ(m.from_builtin("algo_flipper.dsl"), e);
  EXPECT_EQ(m.get_template_names().size(), 1u);
  EXPECT_EQ(&e->whenrule_runtime(), &rt);
  EXPECT_TRUE(m.contains("algo_flipper"));
  EXPECT_FALSE(m.contains("algo_flipper.dsl"));
}

// A name stays bound to its first source. The source id tells sources apart by kind and content:
// "builtin:" with the file name, or "string:" with the first 12 hex digits of the text's SHA-256.
TEST_F(WhenRuleManager, RegistrationConflictsAcrossSources) {
  auto first = m.from_builtin("algo_flipper.dsl", "my_template");
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { m.from_builtin("simple_flipper.dsl", "my_template"); }),
            "Template name 'my_template' already exists with source 'builtin:algo_flipper.dsl', cannot register "
            "builtin 'simple_flipper.dsl' with the same name. Use a different template name.");
  auto stringConflict = messageOf<std::invalid_argument>([&] { m.from_string(kWatch, "my_template"); });
  EXPECT_EQ(stringConflict, "Template name 'my_template' already exists with source 'builtin:algo_flipper.dsl', but "
                            "expected 'string:" +
                                wt::sha256_hex(kWatch).substr(0, 12) + "' for the provided content");
  // The refused attempts neither replaced the executor nor added a name.
  EXPECT_EQ(m["my_template"], first);
  EXPECT_EQ(m.get_template_names(), std::vector<std::string>{"my_template"});
}

TEST_F(WhenRuleManager, BuiltinNamesNeedTheirDsl) {
  // The source name needs its extension, although the default template name lacks it. rfind at
  // position 0 tests only the start of the message, so the list of available names is checked up
  // to its first entry.
  auto notFound = messageOf<std::invalid_argument>([&] { m.from_builtin("algo_flipper"); });
  EXPECT_EQ(notFound.rfind("Built-in template 'algo_flipper' not found. Available: algo_flipper.dsl, ", 0), 0u);
  EXPECT_TRUE(m.get_template_names().empty());
  m.from_builtin("algo_flipper.dsl");
  // The same call now fails in another way. The default name algo_flipper is taken, and the
  // conflict is reported before the built-in is looked for.
  auto conflict = messageOf<std::invalid_argument>([&] { m.from_builtin("algo_flipper"); });
  EXPECT_EQ(conflict.rfind("Template name 'algo_flipper' already exists with source 'builtin:algo_flipper.dsl'", 0), 0u)
      << conflict;
  // These names are without .dsl, so they match default template names and are not what
  // from_builtin accepts. Their order is fixed and not alphabetical.
  EXPECT_EQ(Manager::get_available_builtin_names(),
            (std::vector<std::string>{"algo_flipper", "simple_flipper", "breakout_monitor", "mean_reversion",
                                      "multi_symbol_flipper"}));
}

TEST_F(WhenRuleManager, FromFileComparesNormalisedPathTexts) {
  ScratchDir dir;
  dir.write("rules/x.dsl", kWatch);
  dir.write("other/x.dsl", kOther);
  // The paths below are relative, so the scratch directory has to be the working directory first.
  // The ids then hold short relative paths that can be written out in the test.
  dir.enter();
  // The leading "./" and the double slash vanish from the id, giving file:rules/x.dsl. Other
  // spellings of that path then lead to the same executor.
  auto e = m.from_file("./rules//x.dsl");
  EXPECT_EQ(e->template_source_id(), "file:rules/x.dsl");
  EXPECT_EQ(m.get_template_names(), std::vector<std::string>{"x"});
  EXPECT_EQ(m.from_file("rules/x.dsl"), e);
  EXPECT_EQ(m.from_file(std::filesystem::path("rules") / "x.dsl"), e);
  // Both files default to the name x, so the second is refused. The message shows the registered
  // source in its normalised form but the new path as the caller wrote it. An explicit name
  // resolves the clash.
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { m.from_file("other//x.dsl"); }),
            "Template name 'x' already exists with source 'file:rules/x.dsl', cannot register file 'other//x.dsl' "
            "with the same name. Use a different template name.");
  EXPECT_NE(m.from_file("other/x.dsl", "other_x"), e);

  // A file that vanished since registration: the registered source is still answered by its
  // id; a new registration from it fails and registers nothing.
  std::filesystem::remove("rules/x.dsl");
  // A match by name and id is answered without reading the file. That is why the removed file does
  // no harm here, while registering it under a new name has to read it and fails.
  EXPECT_EQ(m.from_file("rules/x.dsl"), e);
  EXPECT_THROW(m.from_file("rules/x.dsl", "again"), wt::FileNotFoundError);
  EXPECT_EQ(m.get_template_names(), (std::vector<std::string>{"x", "other_x"}));
}

TEST_F(WhenRuleManager, FromStringUsesAShortSha256Id) {
  auto e = m.from_string(kWatch, "watch");
  // The id depends on the content alone, so equal text under the same name returns the same
  // executor, and changed text under that name is a conflict.
  EXPECT_EQ(e->template_source_id(), "string:" + wt::sha256_hex(kWatch).substr(0, 12));
  EXPECT_EQ(m.from_string(kWatch, "watch"), e);
  auto changed = messageOf<std::invalid_argument>([&] { m.from_string(kOther, "watch"); });
  EXPECT_NE(changed.find("but expected 'string:" + wt::sha256_hex(kOther).substr(0, 12) + "'"), std::string::npos);

  // Text made only of blanks and line ends counts as empty.
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { m.from_string("  \n", "blank"); }),
            "Template content cannot be empty");
  EXPECT_FALSE(m.contains("blank"));
  // On a taken name the conflict is reported before the text is checked for being empty, so the
  // same blank text gives a different message here.
  auto blankOnRegistered = messageOf<std::invalid_argument>([&] { m.from_string("  \n", "watch"); });
  EXPECT_NE(blankOnRegistered.find("already exists with source"), std::string::npos);
  EXPECT_EQ(m.get_template_names(), std::vector<std::string>{"watch"});
}

// A template name holding "." would have its instances credited to another template by the
// reports and the export, which split instance keys at the first "."; it is refused.
TEST_F(WhenRuleManager, RefusesTemplateNamesWithADot) {
  ScratchDir dir;
  // Only the last extension is dropped for the default name, so a.b.dsl would become a.b. The name
  // is thus refused even when the caller did not choose it.
  auto file = dir.write("a.b.dsl", kWatch);
  for (auto& attempt : std::vector<std::function<void()>>{
           [&] { m.from_builtin("algo_flipper.dsl", "a.b"); },
           [&] { m.from_string(kWatch, "a.b"); },
           [&] { m.from_file(file); },  // default name "a.b"
           [&] { m.from_file(file, ".hidden"); },
       }) {
    auto message = messageOf<std::invalid_argument>(attempt);
    EXPECT_NE(message.find("cannot contain '.'"), std::string::npos) << message;
  }
  EXPECT_TRUE(m.get_template_names().empty());
  // The dot in the file name itself is no obstacle; with a name free of dots the same file
  // registers.
  EXPECT_EQ(m.from_file(file, "ab")->template_source_id(), "file:" + file.string());

  // Executors handed to the constructor pass the same name check, so a dotted name cannot enter by
  // that way either.
  wt::OrderedMap<wt::ExecutorPtr> given;
  given.insert_or_assign("x.y", m["ab"]);
  EXPECT_THROW(Manager(rt, given), std::invalid_argument);
}

// An instance key is the template name, a dot and the instance name. Template names hold no dot,
// so splitting at the first one gives back the template: "t.x.y" is t with x.y, and "t." is t with
// an empty name.
TEST_F(WhenRuleManager, InstanceNamesMayHoldDotsAndEmptyNames) {
  m.from_string(kWatch, "t");
  m.activate("t", "x.y", spy());
  m.activate("t", "", spy());
  EXPECT_EQ(m.list_all_active(), (std::vector<std::string>{"t.x.y", "t."}));
  EXPECT_EQ(m.get_template_usage_statistics().template_usage_counts.at("t"), 2);
  // The caller passes the bare instance name and the manager adds the prefix. A full key gets it
  // twice and matches nothing, which is answered with false and not with an error.
  EXPECT_FALSE(m.deactivate("t", "t.x.y"));  // becomes t.t.x.y
  EXPECT_TRUE(m.deactivate("t", "x.y"));
}

// The manager finds the executor by template name and passes the call on under the full key. One
// instance name can thus be active under several templates, and messages from the executor show
// the full key.
TEST_F(WhenRuleManager, ActivationThroughTheManager) {
  m.from_string(kWatch, "watch");
  m.from_string(kOther, "other");
  auto [count, start, all] = m.activate("watch", "spy", spy());
  EXPECT_EQ(count, 1);
  EXPECT_EQ(m.get_template_instance_metadata("watch", "spy")->template_parameters, spy());

  EXPECT_EQ(messageOf<std::invalid_argument>([&] { m.activate("watch", "spy", spy()); }),
            "Template 'watch.spy' is already active");
  m.activate("other", "spy", spy());  // the same instance name under another template
  // The false argument loads the instance without switching its predicates on. They are checked by
  // id further down.
  m.activate("watch", "qqq", Value{{"sym", "QQQ"}}, false);
  m.activate_from_populated_dsl("other", "raw", kOneRuleProgram);
  // The list goes through the templates in order of registration and, within each, through its
  // instances in order of activation. So watch.qqq comes before other.spy although it was
  // activated later.
  EXPECT_EQ(m.list_all_active(), (std::vector<std::string>{"watch.spy", "watch.qqq", "other.spy", "other.raw"}));
  EXPECT_EQ(m.list_active_for_template("other"), (std::vector<std::string>{"other.spy", "other.raw"}));
  EXPECT_EQ(m.get_active_summary().keys(), m.list_all_active());
  EXPECT_EQ(m.get_all_active_templates_comprehensive().keys(), m.list_all_active());

  auto raw = m.get_template_instance_metadata("other", "raw");
  // An instance made from finished text keeps that text as given. It has no parameters, which is
  // reported as an empty mapping with the status valid, although its template does have the
  // variable sym.
  EXPECT_EQ(raw->rendered_dsl, kOneRuleProgram);
  EXPECT_EQ(raw->template_parameters, Value::object());
  EXPECT_EQ(raw->validation_status, "valid");
  for (auto id : m["watch"]->get_active_info("watch.qqq")->all_ids) EXPECT_FALSE(rt[id]->active);

  EXPECT_EQ(messageOf<std::invalid_argument>([&] { m.activate("nope", "x", spy()); }),
            std::string("Template 'nope") + kCreateFirst);
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { m.activate_from_populated_dsl("nope", "x", kOneRuleProgram); }),
            std::string("Template 'nope") + kCreateFirst);
  EXPECT_THROW(m.activate("watch", "bad", Value::array()), wt::TypeError);
  EXPECT_THROW(m.activate("watch", "short", Value::object()), std::invalid_argument);  // sym missing
  // The refused calls above left no instance behind: the four activated before are still the only
  // ones.
  EXPECT_EQ(m.list_all_active().size(), 4u);
}

// Events go to the template's executor under the full key, and the instance need not be active.
// Recording one does not activate it either. The template itself must be registered, though, or
// the call throws.
TEST_F(WhenRuleManager, EventsAreForwardedUnderTheInstanceKey) {
  m.from_string(kWatch, "watch");
  m.state_update("watch", "never", Value{{"profit", 2}, {"win", true}, {"qty", 1}});
  auto events = m.get_performance_events("watch", "never");
  ASSERT_EQ(events.size(), 1u);
  // The extra field qty sits beside profit and win in the returned row and not in a nested
  // mapping.
  EXPECT_EQ(events[0]["qty"], 1);
  EXPECT_EQ(m["watch"]->performance_events().keys(), std::vector<std::string>{"watch.never"});
  EXPECT_TRUE(m.list_all_active().empty());
  EXPECT_EQ(m.get_performance_summary("watch", "never").total_profit, 2.0);
  EXPECT_EQ(m.get_performance_summary("watch", "other").total_events, 0);

  // The event calls say only "not found", without the advice to create the template first that
  // activation and look-ups give. The texts must match exactly.
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { m.state_update("nope", "x", Value{{"profit", 1}, {"win", true}}); }),
            "Template 'nope' not found");
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { m.get_performance_summary("nope", "x"); }),
            "Template 'nope' not found");
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { m.get_performance_events("nope", "x"); }),
            "Template 'nope' not found");
  EXPECT_THROW(m.state_update("watch", "x", Value{{"profit", 1}, {"win", 1}}), std::invalid_argument);
  EXPECT_THROW(m.state_update("watch", "x", Value::array()), wt::TypeError);
  // Only watch.never has an entry. Neither the refused events nor the summary asked for under
  // "other" created one.
  EXPECT_EQ(m["watch"]->performance_events().size(), 1u);
}

// Calls that list, remove or describe answer an unregistered template with an empty list, zero,
// false or no value, so clean-up code can run without checking first. Activation, events and
// operator[] throw instead.
TEST_F(WhenRuleManager, UnregisteredNamesAreNoErrorForListsAndRemoval) {
  EXPECT_TRUE(m.list_active_for_template("nope").empty());
  EXPECT_EQ(m.deactivate_template("nope"), 0);
  EXPECT_FALSE(m.remove_template("nope"));
  EXPECT_EQ(m.deactivate_all(), 0);
  EXPECT_FALSE(m.deactivate("nope", "x"));
  EXPECT_FALSE(m.get_template_info("nope"));
  EXPECT_FALSE(m.get_template_instance_metadata("nope", "x"));
  EXPECT_FALSE(m.get_template_debug_info("nope", "x"));
}

TEST_F(WhenRuleManager, LookupByNameListsWhatIsRegistered) {
  // Unlike std::map, operator[] throws for an unknown name and does not insert it. With nothing
  // registered the list in the message is written as [].
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { m["x"]; }),
            std::string("Template 'x") + kCreateFirst + " Available templates: []");
  // Names are case-sensitive, so the look-up of "breakout" below does not find this template.
  auto e = m.from_string(kWatch, "Breakout");
  m.from_string(kOther, "it's");
  m.from_string(kOneRuleProgram, "back\\slash");
  // Each name in single quotes as it is: no escapes, no other quotes.
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { m["breakout"]; }),
            std::string("Template 'breakout") + kCreateFirst +
                " Available templates: ['Breakout', 'it's', 'back\\slash']");
  // Only bytes that are not UTF-8 are escaped, in the names listed and in the name looked up.
  m.from_string(std::string(kOneRuleProgram) + "\n# 2", "caf\xc3\xa9\xff");
  // The byte 0xff never occurs in UTF-8 and is shown as the four characters \xff, while the two
  // bytes of the accented letter before it are valid and stay as they are. The name looked up goes
  // through the same treatment.
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { m["\xfe"]; }),
            std::string("Template '\\xfe") + kCreateFirst +
                " Available templates: ['Breakout', 'it's', 'back\\slash', 'caf\xc3\xa9\\xff']");
  EXPECT_EQ(m["Breakout"], e);
  EXPECT_EQ(m["Breakout"].get(), m._get_executor("Breakout").get());
}

TEST_F(WhenRuleManager, DeactivationAndRemoval) {
  m.from_string(kWatch, "watch");
  m.from_string(kOther, "other");
  m.activate("watch", "a", spy());
  m.activate("watch", "b", spy());
  m.activate("other", "a", spy());
  EXPECT_TRUE(m.deactivate("watch", "a"));
  EXPECT_FALSE(m.deactivate("watch", "a"));
  // Counts what it really removed: a is already gone, so only b is left. The template stays
  // registered and can take new instances.
  EXPECT_EQ(m.deactivate_template("watch"), 1);
  EXPECT_TRUE(m.contains("watch"));
  m.activate("watch", "c", spy());
  // The two are watch.c and other.a. Deactivating everything ends the instances of all templates
  // but leaves the registrations in place.
  EXPECT_EQ(m.deactivate_all(), 2);
  EXPECT_EQ(m.get_template_names(), (std::vector<std::string>{"watch", "other"}));
  EXPECT_TRUE(rt.ids().empty());

  m.activate("watch", "d", spy());
  // Removing a template first ends its active instances, so no predicate stays in the runtime
  // without an owner that could remove it.
  EXPECT_TRUE(m.remove_template("watch"));
  EXPECT_TRUE(rt.ids().empty());
  EXPECT_EQ(m.get_template_names(), std::vector<std::string>{"other"});
  m.from_builtin("mean_reversion.dsl", "watch");  // the name is free for any source
  // The name comes back at the end of the order, after other, as it is a new registration and does
  // not regain its old place.
  EXPECT_EQ(m.get_template_names(), (std::vector<std::string>{"other", "watch"}));

  // A removal whose deactivation fails leaves the template registered.
  m.activate("other", "e", spy());
  rt.failRemove.insert(*m["other"]->get_active_info("other.e")->all_ids.begin());
  // The failure passes through to the caller, and the template is dropped only after its instances
  // are gone. Dropping it earlier would lose the record of the predicates still loaded. The
  // scripted failure applies once, so the second attempt succeeds.
  EXPECT_THROW(m.remove_template("other"), std::runtime_error);
  EXPECT_TRUE(m.contains("other"));
  EXPECT_TRUE(m.remove_template("other"));
}

TEST_F(WhenRuleManager, PreviewValidationAndVariables) {
  m.from_string(kWatch, "watch");
  // A preview gives the rendered text and stops there: no instance is recorded and nothing is
  // loaded.
  EXPECT_EQ(m.preview_template("watch", spy()), "# watch\nr = \"if SPY price > 1: say SPY up\"\nstart: r");
  EXPECT_TRUE(m.list_all_active().empty());
  EXPECT_TRUE(rt.ids().empty());
  EXPECT_EQ(m.get_template_variables("watch"), wt::TextSet{"sym"});
  // Missing arguments are no error here. The result is false with the set of missing names,
  // whereas an activation with the same arguments throws.
  EXPECT_EQ(m.validate_template_args("watch", Value::object()), std::make_pair(false, wt::TextSet{"sym"}));
  for (auto& call : std::vector<std::function<void()>>{[&] { m.preview_template("nope", spy()); },
                                                       [&] { m.get_template_variables("nope"); },
                                                       [&] { m.validate_template_args("nope", spy()); }}) {
    EXPECT_EQ(messageOf<std::invalid_argument>(call), std::string("Template 'nope") + kCreateFirst);
  }
}

// An executor keeps what it needs from its template, so emptying the global cache does not affect
// those already registered. Both rendering and activation are tried after the clear.
TEST_F(WhenRuleManager, ClearingTheCacheKeepsExecutorsWorking) {
  m.from_string(kWatch, "watch");
  Manager::clear_template_cache();
  EXPECT_TRUE(wt::_template_cache.entries().empty());
  EXPECT_NO_THROW(m.activate("watch", "a", spy()));
  EXPECT_EQ(m.preview_template("watch", spy()), m.get_template_instance_metadata("watch", "a")->rendered_dsl);
}

TEST_F(WhenRuleManager, TemplateInfo) {
  m.from_string("# no variables\nr = \"if SPY price > 1: say up\"\nstart: r", "plain");
  auto info = m.get_template_info("plain");
  ASSERT_TRUE(info);
  // The two empty lists are the variables and the active instances. This template has no
  // placeholders, which is also why the activations below succeed with empty arguments.
  EXPECT_EQ(*info, (wt::TemplateInfo{"plain", m["plain"]->template_source_id(), {}, {}, 0}));
  m.activate("plain", "a", Value::object());
  m.activate("plain", "b", Value::object());
  // The information is a snapshot taken at the call, so it has to be fetched again to see the two
  // instances.
  info = m.get_template_info("plain");
  EXPECT_EQ(info->active_instances, (std::vector<std::string>{"plain.a", "plain.b"}));
  EXPECT_EQ(info->active_count, 2);

  clock.advance(std::chrono::seconds(3));
  auto debug = m.get_template_debug_info("plain", "a");
  ASSERT_TRUE(debug);
  EXPECT_EQ(debug->instance_name, "plain.a");
  EXPECT_DOUBLE_EQ(debug->runtime_seconds, 3.0);
  EXPECT_FALSE(m.get_template_debug_info("plain", "zz"));
}

namespace {

// Everything a failed call could have changed: the registry (names and executor objects), each
// executor's instances and event logs, and the predicates loaded in the runtime.
struct ManagerState {
  // The vectors of names, executors, instances and events run in parallel: the same index in each
  // belongs to the same template, and the order of registration is part of the comparison.
  std::vector<std::string> names;
  // Plain addresses without ownership. They reveal an executor that was replaced by an equal one
  // under the same name, which comparing contents would miss.
  std::vector<const wt::WhenRuleRuntimeTemplateExecutor*> executors;
  std::vector<wt::OrderedMap<wt::ActiveTemplate>> active;
  std::vector<wt::OrderedMap<std::vector<wt::PerformanceEvent>>> events;
  std::vector<wr::PredicateId> predicates;
  bool operator==(const ManagerState&) const = default;
};

// Takes copies of the instances and event logs, so a snapshot does not follow later changes in the
// manager. The runtime is passed separately because its predicates could remain loaded even when
// the manager's own records look unchanged.
ManagerState stateOf(const Manager& m, const wr::WhenRuleRuntime& rt) {
  ManagerState s;
  for (const auto& [name, executor] : m.executors()) {
    s.names.push_back(name);
    s.executors.push_back(executor.get());
    s.active.push_back(executor->active_templates());
    s.events.push_back(executor->performance_events());
  }
  s.predicates = rt.ids();
  return s;
}

}  // namespace

// Unknown names, a second activation, a vanished file and event data of the wrong kind are
// refused with a value error (or the error the executor gives), and nothing changes.
TEST_F(WhenRuleManager, BadInputIsRefusedAndChangesNothing) {
  ScratchDir dir;
  auto file = dir.write("gone.dsl", kOther);
  m.from_string(kWatch, "watch");
  m.from_file(file, "gone");
  // One active instance and one stored event make the starting state non-empty. A faulty call that
  // dropped or overwrote something would then show up, not just one that added something.
  m.activate("watch", "spy", spy());
  m.state_update("watch", "spy", Value{{"profit", 5}, {"win", true}, {"ts", "2025-03-03T09:00:00"}});
  // The file is removed after its registration, so gone is a working template whose source can no
  // longer be read. Only a registration under a new name has to fail.
  std::filesystem::remove(file);

  struct Case {
    const char* what;
    std::function<void()> call;
    std::string message;  // the whole message, or a leading part ending in "..."
  };
  const std::string createFirst = kCreateFirst;
  const std::vector<Case> cases = {
      {"activate, unknown template", [&] { m.activate("nope", "a", spy()); }, "Template 'nope" + createFirst},
      {"activate from text, unknown template", [&] { m.activate_from_populated_dsl("nope", "a", kOneRuleProgram); },
       "Template 'nope" + createFirst},
      {"second activation", [&] { m.activate("watch", "spy", spy()); }, "Template 'watch.spy' is already active"},
      {"second activation from text", [&] { m.activate_from_populated_dsl("watch", "spy", kOneRuleProgram); },
       "Template 'watch.spy' is already active"},
      {"missing argument", [&] { m.activate("watch", "qqq", Value{{"other", 1}}); },
       "Missing required template variables: {'sym'}"},
      {"unloadable text", [&] { m.activate_from_populated_dsl("watch", "raw", "a = \"if SPY price > 1: x\"\nb = \"bad\"\nstart: a"); },
       "line 2: ..."},
      {"vanished file under a new name", [&] { m.from_file(file, "again"); }, "Template file not found: " + file.string()},
      {"unknown built-in", [&] { m.from_builtin("nope.dsl"); }, "Built-in template 'nope.dsl' not found. Available: ..."},
      {"dotted template name", [&] { m.from_string(kOther, "a.b"); }, "Template name 'a.b' cannot contain '.'..."},
      {"lookup", [&] { m["nope"]; }, "Template 'nope" + createFirst + " Available templates: ['watch', 'gone']"},
      {"event, unknown template", [&] { m.state_update("nope", "spy", Value{{"profit", 1}, {"win", true}}); },
       "Template 'nope' not found"},
      {"summary, unknown template", [&] { m.get_performance_summary("nope", "spy"); }, "Template 'nope' not found"},
      {"events, unknown template", [&] { m.get_performance_events("nope", "spy"); }, "Template 'nope' not found"},
      {"event without profit", [&] { m.state_update("watch", "spy", Value{{"win", true}}); },
       "Event data must contain 'profit' field"},
      {"event with null win", [&] { m.state_update("watch", "spy", Value{{"profit", 1}, {"win", nullptr}}); },
       "Event data must contain 'win' field"},
      {"profit not a number", [&] { m.state_update("watch", "spy", Value{{"profit", "12,5"}, {"win", true}}); },
       "Event data 'profit' must be a number, got text"},
      {"profit a list", [&] { m.state_update("watch", "spy", Value{{"profit", Value::array()}, {"win", true}}); },
       "Event data 'profit' must be a number, got list"},
      {"win an integer", [&] { m.state_update("watch", "spy", Value{{"profit", 1}, {"win", 1}}); },
       "Event data 'win' must be a boolean, got integer"},
      {"ts with a zone", [&] { m.state_update("watch", "spy", Value{{"profit", 1}, {"win", true}, {"ts", "2025-03-03T09:00:00Z"}}); },
       "Event data 'ts' must be a date-time without time zone..."},
      {"ts a number", [&] { m.state_update("watch", "spy", Value{{"profit", 1}, {"win", true}, {"ts", 1700000000}}); },
       "Event data 'ts' must be a date-time without time zone..."},
  };

  // Taken after the set-up and before the first case. Building the table only stores the calls and
  // runs none of them.
  const ManagerState before = stateOf(m, rt);
  for (const auto& c : cases) {
    std::string message;
    // Catching std::exception covers the various error types in the table, such as value errors,
    // the missing file and the syntax error. If a call is accepted, ADD_FAILURE notes it and the
    // loop goes on with an empty message, so later cases still run.
    try {
      c.call();
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const std::exception& e) {
      message = e.what();
    }
    std::string expected = c.message;
    if (expected.ends_with("...")) {
      expected.resize(expected.size() - 3);
      EXPECT_EQ(message.substr(0, expected.size()), expected) << c.what << ": " << message;
    } else {
      EXPECT_EQ(message, expected) << c.what;
    }
    // Comparing after every case, and not once at the end, names the call that changed something.
    EXPECT_EQ(stateOf(m, rt), before) << c.what;
  }

  // Unknown instance names are answered without an error, and change nothing either.
  EXPECT_FALSE(m.deactivate("watch", "nope"));
  EXPECT_FALSE(m.get_template_instance_metadata("watch", "nope"));
  EXPECT_FALSE(m.get_template_debug_info("watch", "nope"));
  // For a registered template, an instance without events gives an empty list. The comparison
  // after it shows that the query did not create a log entry.
  EXPECT_EQ(m.get_performance_events("watch", "nope"), Value::array());
  EXPECT_EQ(stateOf(m, rt), before);

  // The template whose file vanished was compiled at registration and keeps working.
  EXPECT_EQ(m.from_file(file, "gone"), m["gone"]);
  EXPECT_NO_THROW(m.activate("gone", "spy", spy()));
}
