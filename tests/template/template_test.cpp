// Templates: building, encodings, failures, precompiled libraries, and the
// instruction-array compiler's own faults.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "run_support.h"
#include "template/data.h"
#include "template/errors.h"
#include "template/internal/bytecode.h"
#include "template/internal/ccode.h"
#include "template/escapers.h"
#include "template/internal/expressions.h"
#include "template/internal/handler.h"
#include "template/internal/syntaxtree.h"
#include "template/modifiers.h"
#include "template/source.h"
#include "template/template.h"

using namespace Quillet;
using namespace Quillet::Internal;
using namespace QuilletTest;

namespace {

// Builds a template in process, for syntax version 1 unless told otherwise. A text that does not
// build throws CompileError from here, before there is a template to run.
Template make(const std::string& text, int version = 1) { return Template(Buffer(text.data(), text.size(), version)); }

TEST(Templates, BuildFromText) {
    Data data;
    data.assign("a", "<x>");
    Template empty = make("");
    EXPECT_EQ(empty.process(data, "html"), "");
    EXPECT_FALSE(empty.personalized());
    EXPECT_EQ(empty.encoding(), "raw");

    // The encoding follows the escape or mode tag at the start and is raw without one. Reading a
    // variable makes a template personalized; a modifier on a literal or an assignment of a
    // literal does not.
    const struct {
        const char* text;
        const char* encoding;
        bool personalized;
    } cases[] = {
        {"{escape}{$a}", "html", true},
        {"{mode=url}text", "url", false},
        {"text {5|upper}", "raw", false},
        {"{assign 5 to $x}", "raw", false},
    };
    for (const auto& c : cases) {
        Template t = make(c.text);
        EXPECT_EQ(t.encoding(), c.encoding) << c.text;
        EXPECT_EQ(t.personalized(), c.personalized) << c.text;
    }
    Template escaped = make("{escape}{$a}");
    // The encoding handed to process() decides how values are written. The template's own encoding
    // is just what it suggests to the caller, which is why the same template gives <x> when run as
    // raw below.
    EXPECT_EQ(escaped.process(data, escaped.encoding()), "&lt;x&gt;");
    // a name that is no escaper's (a typo) must not write values unescaped
    EXPECT_EQ(escaped.process(data, "no such escaper"), "&lt;x&gt;");
    EXPECT_EQ(escaped.process(data, "raw"), "<x>");
}

TEST(Templates, ReportCompileErrorsWithTheirLine) {
    try {
        make("one\ntwo\n{$a $b}");
        FAIL() << "must not compile";
    } catch (const CompileError& error) {
        EXPECT_EQ(error.line(), 3);
        // rfind with position 0 can match at the start only, so this tests a prefix and leaves the
        // rest of the message free.
        EXPECT_EQ(std::string(error.what()).rfind("Compile error at line 3: Syntax error", 0), 0u) << error.what();
    }
    // a conversion that a node does not offer
    EXPECT_THROW(make("{(not $a) + 1}"), CompileError);
}

// each elseif nests the tree one level deeper: a chain up to the bound builds and
// runs in every back end, one branch more is refused with a compile error
TEST(Templates, AcceptLongElseifChainsUpToTheBound) {
    // chain(2) gives {if $n == 0}b0{elseif $n == 1}b1{elseif $n == 2}b2{else}none{/if}. The bound
    // counts the elseif branches, without the if and the else.
    auto chain = [](unsigned branches) {
        std::string text = "{if $n == 0}b0";
        for (unsigned i = 1; i <= branches; ++i) text += "{elseif $n == " + std::to_string(i) + "}b" + std::to_string(i);
        return text + "{else}none{/if}";
    };
    Data data;
    // This value matches the last elseif, so the run has to get past every earlier condition, and
    // a branch lost at the end would show as none.
    data.assign("n", static_cast<long>(SyntaxTree::maxBranches));
    Template longest = make(chain(SyntaxTree::maxBranches));
    EXPECT_EQ(longest.process(data, "raw"), "b" + std::to_string(SyntaxTree::maxBranches));
    LibraryBuilder builder;
    EXPECT_EQ(Template(LibraryFile(builder.build(longest.compile()))).process(data, "raw"),
              "b" + std::to_string(SyntaxTree::maxBranches));
    try {
        make(chain(SyntaxTree::maxBranches + 1));
        FAIL() << "must not compile";
    } catch (const CompileError& error) {
        EXPECT_NE(std::string(error.what()).find("Too many elseif branches"), std::string::npos) << error.what();
    }
}

TEST(Templates, DropTheOutputOfAFailedRun) {
    Data data;
    data.assign("z", 0);
    // The divisor comes from the data, so the failure happens during the run, after the leading
    // text. process() returns its output by value, so when it throws the caller gets nothing of
    // that text.
    Template t = make("written first {7 / $z}");
    try {
        t.process(data, "raw");
        FAIL() << "must fail";
    } catch (const RunTimeError& error) {
        EXPECT_STREQ(error.what(), "RunTimeError: Division by zero");
    }
}

TEST(Templates, StopRunsThatWriteTooMuch) {
    Data data;
    data.assign("word", std::string(1000, 'w'));
    data.assign("list", VariantValue(VariantValue::Vector(100, VariantValue(1))));
    // 100 by 100 passes of a 1000-byte word make 10,000,000 bytes. The limit of 1,048,576 set
    // below is passed with the 1,049th word.
    Template t = make("{foreach $list as $a}{foreach $list as $b}{$word}{/foreach}{/foreach}");
    std::size_t previous = Template::outputLimit();
    Template::setOutputLimit(1 << 20);
    try {
        t.process(data, "raw");
        // ADD_FAILURE rather than FAIL, which would return from the test and leave the small limit
        // in force for the tests that follow.
        ADD_FAILURE() << "must stop";
    } catch (const RunTimeError& error) {
        EXPECT_STREQ(error.what(), "RunTimeError: output limit exceeded");
    }
    Template::setOutputLimit(previous);
    // The same template runs to its end once the limit is back, so a stopped run leaves it usable.
    EXPECT_EQ(t.process(data, "raw").size(), 10000000u);
}

// the longest function of a C source, in bytes
std::size_t longestFunction(const std::string& source) {
    // Looks for lines that end in an opening brace after a parenthesis and keeps those starting
    // with static or void, which passes over blocks inside a function. The size runs from that
    // brace to the next closing brace alone at the start of a line. Without one, end is npos and
    // the result is huge, so a check against an upper bound fails.
    std::size_t longest = 0, start = 0;
    for (std::size_t at = source.find(") {\n"); at != std::string::npos; at = source.find(") {\n", at + 1)) {
        if (source.compare(source.rfind('\n', at) + 1, 7, "static ") != 0 &&
            source.compare(source.rfind('\n', at) + 1, 5, "void ") != 0)
            continue;
        start = at;
        std::size_t end = source.find("\n}\n", start);
        longest = std::max(longest, end - start);
    }
    return longest;
}

// many tags at the top level and inside a loop and a branch: the C source is split
// into functions of bounded size, and both back ends still agree
TEST(Templates, SplitLongTemplatesIntoBoundedFunctions) {
    std::string tags;
    for (int i = 0; i < 3000; ++i) tags += "<{$n + " + std::to_string(i) + "}|{$name|upper}>";
    // The 3000 tags appear four times in the text: at the top level, in the loop, and in both
    // branches.
    std::string text = tags + "{foreach $list as $v}" + tags + "{/foreach}{if $n}" + tags + "{else}" + tags + "{/if}";
    Data data;
    data.assign("n", 1);
    data.assign("name", "ann");
    data.assign("list", VariantValue(VariantValue::Vector{1, 2}));
    Template t = make(text);
    std::string source = t.compile();
    // The two checks belong together: a source more than 40 times the function size cannot meet
    // the first one unless it is split into many functions.
    EXPECT_LT(longestFunction(source), 2 * CCode::functionSize);
    EXPECT_GT(source.size(), 40 * CCode::functionSize);
    LibraryBuilder builder;
    std::string expected = t.process(data, "raw");
    // the top level, two loop passes and the branch taken
    std::size_t written = 0;
    // Each tag writes |ANN> once, so counting it counts the tags that ran.
    for (std::size_t at = expected.find("|ANN>"); at != std::string::npos; at = expected.find("|ANN>", at + 1)) ++written;
    EXPECT_EQ(written, 4u * 3000);
    EXPECT_EQ(Template(LibraryFile(builder.build(source))).process(data, "raw"), expected);
}

// restores a process-wide run limit when a test ends
class Limit {
public:
    // The old value is read in the initializer list, before the body sets the new one. The
    // destructor puts it back however the test ends, also after a failed ASSERT or an exception.
    // Time limits have another type, so the tests save and restore those by hand.
    Limit(std::size_t (*get)(), void (*set)(std::size_t), std::size_t value) : _set(set), _previous(get()) {
        set(value);
    }
    ~Limit() { _set(_previous); }

private:
    void (*_set)(std::size_t);
    std::size_t _previous;
};

// the failure text of a run, or "" when it succeeds
template <typename Run>
std::string failure(Run run) {
    // Catches RunTimeError only, so an exception of another type still fails the test that called
    // this. The message keeps its class prefix.
    try {
        run();
    } catch (const RunTimeError& error) {
        return error.what();
    }
    return "";
}

// one statement whose temporaries hold 40 MiB at once (each a new 1 MiB value): past
// a 32 MiB budget the run stops
TEST(Templates, BoundTheMemoryOfARun) {
    Data data;
    data.assign("big", std::string(1 << 20, 'b'));
    data.assign("list", VariantValue(VariantValue::Vector(10, VariantValue(1))));
    std::string terms;
    // Each comparison is false, since the upper-case text is not empty, so || cannot stop early
    // and all 40 terms are evaluated in the one statement.
    for (int i = 0; i < 40; ++i) terms += std::string(i ? " || " : "") + "$big|upper == ''";
    Template t = make("{if " + terms + "}x{/if}done");
    LibraryBuilder builder;
    Template library{LibraryFile(builder.build(t.compile()))};
    // Set after both templates are built, so the budget applies to the runs below and not to the
    // preparation.
    Limit limit(&Template::memoryLimit, &Template::setMemoryLimit, std::size_t{32} << 20);
    EXPECT_EQ(failure([&] { t.process(data, "raw"); }), "RunTimeError: run memory limit exceeded");
    EXPECT_EQ(failure([&] { library.process(data, "raw"); }), "RunTimeError: run memory limit exceeded");
    // what the run held when it stopped stays within the budget
    std::string text = "{if " + terms + "}x{/if}";
    // Run through Bytecode and a handler of its own, because Template::process() gives the caller
    // no handler to ask how much was held.
    Bytecode code(Buffer(text.data(), text.size()));
    Handler handler(data, Escaper::get("raw"));
    EXPECT_THROW(code.process(handler), RunTimeError);
    EXPECT_LE(handler.used(), std::size_t{32} << 20);
    // The lower bound shows that the run was stopped close to the budget: it held more than 30 MiB
    // and was refused a further value of 1 MiB.
    EXPECT_GT(handler.used(), std::size_t{30} << 20);
    // a run within the budget is untouched by it: a loop's temporaries go pass by pass
    Template loop = make("{foreach $list as $x}{if $big|upper == ''}x{/if}{/foreach}done");
    Template looped{LibraryFile(builder.build(loop.compile()))};
    EXPECT_EQ(loop.process(data, "raw"), "done");
    EXPECT_EQ(looped.process(data, "raw"), "done");
}

// The budget counts what a run still holds: names bound anew in a loop free what they
// held (200,000 passes, each making values, through 64 KiB), while a value that grows
// on is still bounded.
TEST(Templates, MemoryBudgetCountsWhatIsAlive) {
    Data data;
    data.assign("list", VariantValue(VariantValue::Vector(200'000, VariantValue(1))));
    // 65,536 bytes for 200,000 passes is about a third of a byte per pass, so a run that kept even
    // one byte from each pass would be stopped.
    Limit limit(&Template::memoryLimit, &Template::setMemoryLimit, std::size_t{64} << 10);
    std::chrono::milliseconds previous = Template::timeLimit();
    // Long enough that a slow machine does not end these runs for their time, which would give
    // another message than the table expects.
    Template::setTimeLimit(std::chrono::minutes(10));
    // In the first case the last pass computes 1 + 1, hence 2text. The growing text gains 16 bytes
    // per pass and so reaches the 65,536 bytes after 4,096 passes at the latest, far below the
    // 200,000.
    struct {
        char const* name;
        std::string text;
        char const* failure;
        char const* output;  // null: not compared
    } cases[] = {
        {"rebinding", "{foreach $list as $a}{$x = 1}{$y = $x}{$s = 'text'}{$x = $y + $a}{/foreach}{$x}{$s}", "", "2text"},
        {"written, so with a string form", "{foreach $list as $a}{$x = $a + 1}{$x}{/foreach}", "", nullptr},
        {"temporaries and modifier parameters", "{foreach $list as $a}{$x = $a|cat:'-'|cat:'b'}{$a|upper}{/foreach}{$x}", "",
         nullptr},
        {"a name keeps its value", "{$keep = 'kept'}{foreach $list as $a}{$x = 'other'}{$x = $keep}{/foreach}{$x}{$keep}", "",
         "keptkept"},
        {"a growing text", "{foreach $list as $a}{$s = $s|cat:'0123456789abcdef'}{/foreach}",
         "RunTimeError: run memory limit exceeded", nullptr},
    };
    LibraryBuilder builder;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Template t = make(c.text);
        Template library{LibraryFile(builder.build(t.compile()))};
        for (Template* run : {&t, &library}) {
            std::string output;
            // output is assigned only when process() returns, so it stays empty for a run that
            // fails.
            EXPECT_EQ(failure([&] { output = run->process(data, "raw"); }), c.failure);
            if (c.output) {
                EXPECT_EQ(output, c.output);
            }
        }
    }
    // EXPECT checks do not leave the test, so this line is reached after failed ones too.
    Template::setTimeLimit(previous);
}

// three nested loops with no output: a billion passes without a step budget
TEST(Templates, BoundTheStepsOfARun) {
    Data data;
    data.assign("list", VariantValue(VariantValue::Vector(1000, VariantValue(1))));
    Template t = make("{foreach $list as $a}{foreach $list as $b}{foreach $list as $c}{$d = 1}{/foreach}{/foreach}{/foreach}");
    LibraryBuilder builder;
    Template library{LibraryFile(builder.build(t.compile()))};
    Limit limit(&Template::stepLimit, &Template::setStepLimit, 200000);
    EXPECT_EQ(failure([&] { t.process(data, "raw"); }), "RunTimeError: run step limit exceeded");
    EXPECT_EQ(failure([&] { library.process(data, "raw"); }), "RunTimeError: run step limit exceeded");
    std::string text = "{foreach $list as $a}{foreach $list as $b}{$d = 1}{/foreach}{/foreach}";
    // Two loops of 1000 make a million passes, enough to use up 200,000 steps. The handler then
    // shows that the run stopped at exactly the budget, with no step counted beyond it.
    Bytecode code(Buffer(text.data(), text.size()));
    Handler handler(data, Escaper::get("raw"));
    EXPECT_THROW(code.process(handler), RunTimeError);
    EXPECT_EQ(handler.steps(), 200000u);
    // the default budget lets a million passes through (with time enough for them on a
    // slow machine: the steps are what is bounded here)
    Template::setStepLimit(10'000'000);
    std::chrono::milliseconds previous = Template::timeLimit();
    Template::setTimeLimit(std::chrono::minutes(10));
    // The outer check sees that no run-time failure came up, the inner one that the loops ran
    // through to the closing text.
    EXPECT_EQ(failure([&] {
                  EXPECT_EQ(make("{foreach $list as $a}{foreach $list as $b}{$d = 1}{/foreach}{/foreach}ok")
                                .process(data, "raw"),
                            "ok");
              }),
              "");
    Template::setTimeLimit(previous);
}

// each pass compares two long texts: few steps, much time
TEST(Templates, BoundTheTimeOfARun) {
    Data data;
    data.assign("big", std::string(1 << 20, 'b'));
    // The same bytes as big, in a string of its own: a difference would let a comparison end
    // early. 300 by 300 passes compare 1 MiB each, 90,000 MiB in all, far more than 200
    // milliseconds allow.
    data.assign("same", std::string(1 << 20, 'b'));
    data.assign("list", VariantValue(VariantValue::Vector(300, VariantValue(1))));
    Template t = make("{foreach $list as $a}{foreach $list as $b}{if $big != $same}y{/if}{/foreach}{/foreach}x");
    LibraryBuilder builder;
    Template library{LibraryFile(builder.build(t.compile()))};
    std::chrono::milliseconds previous = Template::timeLimit();
    Template::setTimeLimit(std::chrono::milliseconds(200));
    EXPECT_EQ(failure([&] { t.process(data, "raw"); }), "RunTimeError: run time limit exceeded");
    EXPECT_EQ(failure([&] { library.process(data, "raw"); }), "RunTimeError: run time limit exceeded");
    Template::setTimeLimit(previous);
}

// Throws a standard exception instead of a RunTimeError, to show that errors from a modifier reach
// the caller with their type unchanged.
class Failing : public Modifier {
public:
    VariantValue modify(const Value&, const std::vector<VariantValue>&) override {
        throw std::logic_error("modifier failed");
    }
};

TEST(Templates, PassExceptionsThroughEveryBackEnd) {
    // Declared before the data set that is given its address, so it is destroyed after it.
    Failing failing;
    Data data;
    data.modifier("failing", &failing);
    const std::string text = "{foreach $l as $v}{$v}{/foreach}{'x'|failing}";
    Template compiled = make(text);
    EXPECT_THROW(compiled.process(data, "raw"), std::logic_error);
    LibraryBuilder builder;
    Template library{LibraryFile(builder.build(compiled.compile()))};
    // Here the exception passes through the frames of the generated C function. That works because
    // LibraryBuilder compiles with -fexceptions; without unwind information in the C code it could
    // not get back to the caller.
    EXPECT_THROW(library.process(data, "raw"), std::logic_error);
}

TEST(Templates, LoadPrecompiledLibraries) {
    const std::string head =
        "#include <quillet/callbacks.h>\n"
        "void show_template(struct quillet_tpl_callbacks *callbacks, void *userdata) {\n"
        "callbacks->write(userdata,\"lib\",3);\n}\n";
    LibraryBuilder builder;
    // One complete library, then one each without the personalized flag, the mode and the
    // function. The flag may be missing; the other two are required.
    auto paths = builder.build({
        head + "int personalized = 0;\nconst char *mode = \"url\";\n",
        head + "const char *mode = \"html\";\n",
        head + "int personalized = 0;\n",
        "int personalized = 0;\nconst char *mode = \"raw\";\n",
    });
    Data data;
    Template complete{LibraryFile(paths[0])};
    EXPECT_FALSE(complete.personalized());
    EXPECT_EQ(complete.encoding(), "url");
    EXPECT_EQ(complete.process(data, "raw"), "lib");
    // A template loaded from a library has no source to give back, so compile() returns an empty
    // text.
    EXPECT_EQ(complete.compile(), "");

    Template withoutFlag{LibraryFile(paths[1])};
    // Without the flag a library counts as personalized.
    EXPECT_TRUE(withoutFlag.personalized());
    EXPECT_EQ(withoutFlag.encoding(), "html");

    const struct {
        std::string path;
        const char* message;  // part of the loader's own text
    } broken[] = {
        {paths[2], "mode"},
        {paths[3], "show_template"},
        {builder.directory() + "/missing.so", "missing.so"},
    };
    for (const auto& b : broken) {
        try {
            // A library that does not load is reported as a runtime_error that is neither a
            // compile error nor a failed run. Handlers are tried in order, so the one for
            // CompileError stands before the general one.
            Template t{LibraryFile(b.path)};
            ADD_FAILURE() << b.path << " must not load";
        } catch (const CompileError&) {
            ADD_FAILURE() << "not a compile error";
        } catch (const std::runtime_error& error) {
            std::string text = error.what();
            EXPECT_NE(text.find(b.message), std::string::npos) << text;
            EXPECT_EQ(text.find("RunTimeError"), std::string::npos) << text;
        }
    }
}

// what a run made from the data set is let go when it ends, in a workspace too
TEST(Templates, AWorkspaceKeepsNothingOfTheDataSet) {
    auto text = std::make_shared<StringValue>("<e>");
    Data data;
    data.assign("map", VariantValue(VariantValue::Map{{"k", VariantValue(std::shared_ptr<Value>(text))}}));
    // Taken after the assignment, so the references that the data set itself holds are part of the
    // number to return to.
    long const before = text.use_count();
    Template t = make("{$x = $map.k}{$x}{foreach $map as $v}{$v|cat:'!'}{/foreach}");
    LibraryBuilder builder;
    Template library{LibraryFile(builder.build(t.compile()))};
    Workspace workspace;
    std::string out;
    for (Template* run : {&t, &library}) {
        // Cleared for each run because process() appends to the text it is given.
        out.clear();
        run->process(data, "html", workspace, out);
        EXPECT_EQ(out, "&lt;e&gt;&lt;e&gt;!");
        // The workspace and both templates are still alive here, so an unchanged count means that
        // none of them kept a reference to the value.
        EXPECT_EQ(text.use_count(), before);
    }
}

TEST(Templates, RunOnSeveralThreadsAtOnce) {
    // One template is shared by all threads while each has its own data set, so a run must not
    // keep its state in the template.
    Template t = make("{foreach $l as $k => $v}{$k}{$v|upper}{/foreach}{$n * 2}");
    std::vector<std::thread> threads;
    // Sized before the threads start, so the vector does not reallocate and each thread writes to
    // its own element without a lock. The results are read after the joins.
    std::vector<std::string> results(4);
    for (int i = 0; i < 4; ++i) {
        // i is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&t, &results, i] {
            Data data;
            data.assign("l", VariantValue(VariantValue::Vector{"a", "b"}));
            data.assign("n", i);
            for (int round = 0; round < 200; ++round) results[static_cast<std::size_t>(i)] = t.process(data, "html");
        });
    }
    for (auto& thread : threads) thread.join();
    // Thread 3 gives 0A1B6: the keys 0 and 1 with their upper-case values, then 3 * 2.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(results[static_cast<std::size_t>(i)], "0A1B" + std::to_string(2 * i));
}

TEST(Templates, RunDeeplyNestedExpressionsInEveryBackEnd) {
    std::string integers = "{1", values = "{$n", tests = "{if ";
    // Three kinds of chain: integer literals (1 + 500 = 501), values from the data (501 times 2 =
    // 1002) and 500 tests joined by and, which write x.
    for (int i = 0; i < 500; ++i) {
        integers += " + 1";
        values += " + $n";
        tests += i ? " and $n" : "$n";
    }
    Data data;
    data.assign("n", 2);
    std::vector<Template> compiled;
    std::vector<std::string> sources;
    for (const std::string& text : {integers + "}", values + "}", tests + "}x{/if}"}) {
        compiled.push_back(make(text));
        sources.push_back(compiled.back().compile());
    }
    LibraryBuilder builder;
    auto libraries = builder.build(sources);
    const char* const expected[] = {"501", "1002", "x"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(compiled[i].process(data, "raw"), expected[i]);
        EXPECT_EQ(Template(LibraryFile(libraries[i])).process(data, "raw"), expected[i]);
    }
}

// a variable whose pointer form produces nothing: a generator fault
class Hollow : public Variable {
public:
    void pointer(Generator*) const override {}
};

class ValueLiteral : public Literal {
public:
    Type type() const override { return Type::Value; }
};

TEST(Bytecode, RefusesGeneratorFaultsAndValueParameters) {
    // An empty text builds without errors and gives a compiler object whose output() and
    // parameters() can then be called directly with nodes that the parser is not asked to produce.
    Bytecode code(Buffer("", 0));
    Hollow hollow;
    try {
        code.output(&hollow);
        FAIL() << "must refuse";
    } catch (const RunTimeError& error) {
        EXPECT_STREQ(error.what(), "RunTimeError: Internal stack is empty");
    }
    Parameters parameters(new ValueLiteral);
    try {
        code.parameters(&parameters);
        FAIL() << "must refuse";
    } catch (const CompileError& error) {
        EXPECT_STREQ(error.what(), "Compile error: Unknown typed values are currently unsupported");
        // These nodes come from no text, so there is no line: it is -1, and the message lacks the
        // "at line" part.
        EXPECT_EQ(error.line(), -1);
    }
}

TEST(Bytecode, NamesBuildFailures) {
    const struct {
        int code;
        const char* text;
    } cases[] = {{1, "Uhm, success?"},
                 {0, "Overflow during checked arithmetic operation"},
                 {-1, "Arithmetic exception (dividing the minimum integer by -1)"},
                 {-2, "Division by zero"},
                 {-4, "Out of memory"},
                 {-9, "Undefined label"},
                 {-42, "Unknown exception -42"}};
    for (const auto& c : cases) {
        try {
            JitException::handler(c.code);
        } catch (const JitException& error) {
            EXPECT_STREQ(error.what(), c.text);
            EXPECT_EQ(error.code(), c.code);
        }
    }
}

TEST(Bytecode, KeepsTextsInTheTreeAndTheCodeCompact) {
    // The second argument is the length of the text in bytes and has to change with it: 6 + 7 + 2
    // + 8 = 23.
    Bytecode code(Buffer("Hello {$name}, {$n + 1}", 23));
    EXPECT_LE(sizeof(Instruction), 24u);
    ASSERT_FALSE(code.code().empty());
    // The sum needs its two operands at once, and nothing else in this text needs more.
    EXPECT_LE(code.depth(), 2u);
    Data data;
    data.assign("name", "you");
    data.assign("n", 1);
    EXPECT_EQ(make("Hello {$name}, {$n + 1}").process(data, "raw"), "Hello you, 2");
}

}  // namespace
