// Random templates drawn from the grammar, run with random data through the
// in-process compiler and through the C source built by gcc as the product builds
// it: both give the same bytes (or the same failure), and a text that does not
// build fails with a compile error, and nothing else, in both.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "run_corpus.h"
#include "run_support.h"
#include "template/data.h"
#include "template/errors.h"
#include "template/internal/ccode.h"
#include "template/source.h"
#include "template/template.h"

using namespace Quillet;
using namespace Quillet::Internal;
using namespace QuilletTest;

namespace {

// Draws template texts and the data to run them with from one random stream. Each call uses up
// draws, so the result of text() or data() depends on every call made before it, and one more draw
// anywhere changes whatever follows. The private methods mirror the grammar: statements hold
// conditions and expressions, which hold literals and variables, and a falling depth ends the
// recursion.
class RandomTemplate {
public:
    // A seed fixes the sequence for one build. The mapping in uniform_int_distribution and the
    // order in which the operands of + are evaluated are left to the implementation, so another
    // compiler may give other texts.
    explicit RandomTemplate(uint32_t seed) : _random(seed) {}

    // one text of the given syntax version (the match operator only in version 2)
    std::string text(int version) {
        // expression() reads the version to decide whether it may write the match operator.
        // Restarting the loop count makes the first loop of each text bind $v1, the loop name that
        // variable() can refer to.
        _version = version;
        _loops = 0;
        return statements(3);
    }

    // a data set for the names the texts use
    std::unique_ptr<Data> data() {
        // The names $none, $x, $y and $user are left unassigned, so texts also read names without
        // a value. Assigning $z as 0 makes divisions that fail at run time likely.
        auto data = std::make_unique<Data>();
        data->assign("n", static_cast<long>(number(-6, 6)));
        data->assign("m", static_cast<long>(number(-1000, 1000)));
        data->assign("z", 0);
        data->assign("f", pick<double>({0.0, 0.5, -2.25, 3.75, 1e20, -1e-3}));
        data->assign("s", pick<std::string>({"", "0", "5", "abc", "<a&b>", "12x", " 7", "a.b"}));
        data->assign("t", number(0, 1) == 1);
        // Zero to four elements: an empty list sends a loop to its foreachelse part.
        VariantValue::Vector list;
        for (int i = number(0, 4); i > 0; --i) list.push_back(VariantValue(static_cast<long>(number(-3, 9))));
        data->assign("list", VariantValue(list));
        data->assign("words", VariantValue(VariantValue::Vector{"x", "<y>", ""}));
        data->assign("map", VariantValue(VariantValue::Map{{"a", number(0, 5)}, {"b", "two"}, {"c", 2.5}}));
        data->assign("k", pick<std::string>({"a", "b", "c", "d"}));
        return data;
    }

private:
    // Both ends are included, and low must not exceed high.
    int number(int low, int high) { return std::uniform_int_distribution<int>(low, high)(_random); }
    bool chance(int percent) { return number(1, 100) <= percent; }
    template <typename T>
    T pick(std::initializer_list<T> choices) {
        // The last index is the size less one because number() includes its upper end. An empty
        // list of choices would ask for the range 0 to -1, which the distribution does not allow.
        return *(choices.begin() + number(0, static_cast<int>(choices.size()) - 1));
    }

    std::string statements(int depth) {
        std::string text;
        for (int i = number(1, 4); i > 0; --i) text += statement(depth);
        return text;
    }

    std::string statement(int depth) {
        // At depth 0 the draw stops at 4, which leaves out the nesting cases 5 to 8. Those pass
        // depth - 1 to their bodies, so from statements(3) tags nest at most three deep.
        switch (depth > 0 ? number(0, 9) : number(0, 4)) {
        case 0:
        case 1: return pick<std::string>({"a", " ", "<p>", "\n", "x y"});
        case 2:
        case 3: return "{" + expression(3) + "}";
        // $n is in the data set too, so a text can rebind a name that already has a value, while
        // $x and $y start without one.
        case 4: return "{$" + pick<std::string>({"x", "y", "n"}) + " = " + expression(2) + "}";
        case 5:
        case 6: {
            std::string text = "{if " + condition() + "}" + statements(depth - 1);
            for (int i = number(0, 2); i > 0; --i) text += "{elseif " + condition() + "}" + statements(depth - 1);
            if (chance(50)) text += "{else}" + statements(depth - 1);
            return text + "{/if}";
        }
        case 7:
        case 8: {
            // Counting up gives nested loops different names. The number is taken before the body
            // is drawn, so an outer loop has a lower one than the loops inside it.
            std::string name = "v" + std::to_string(++_loops);
            // $n is a number and $none and $user.tags have no value, so loops also run over things
            // that are not lists.
            std::string source = pick<std::string>({"$list", "$words", "$map", "$n", "$none", "$user.tags"});
            std::string head = chance(50) ? "{foreach " + source + " as $" + name + "}"
                                          : "{foreach " + source + " as $k" + name + " => $" + name + "}";
            std::string text = head + statements(depth - 1);
            if (chance(30)) text += "{foreachelse}" + statements(depth - 1);
            return text + "{/foreach}";
        }
        default: return "{" + variable(2) + "}";
        }
    }

    std::string literal() {
        switch (number(0, 6)) {
        case 0: return std::to_string(number(0, 20));
        case 1: return "-" + std::to_string(number(0, 9));
        case 2: return pick<std::string>({"0.5", "2.0", "1.5", "-0.25", "1.0e20", "3.75"});
        case 3: return pick<std::string>({"'a'", "'5'", "''", "'<b>'", "\"x y\"", "'^a'", "'('"});
        case 4: return pick<std::string>({"true", "false"});
        default: return std::to_string(number(0, 3));
        }
    }

    std::string variable(int depth) {
        std::string base = pick<std::string>({"$n", "$m", "$z", "$f", "$s", "$t", "$list", "$words", "$map", "$none",
                                              "$x", "$v1", "$map.a", "$map.b", "$list[1]", "$words[0]"});
        // The index is itself an expression one level lower. With depth 1 it becomes
        // expression(0), which takes a literal or variable(0), and variable(0) does not come back
        // here.
        if (depth > 0 && chance(15)) base = "$map[" + expression(depth - 1) + "]";
        if (chance(30)) base += "|" + modifier();
        if (chance(10)) base += "|" + modifier();
        return base;
    }

    std::string modifier() {
        // data() registers no modifier, so nosuch tests a name without one, and cat:1:2.5 passes
        // an integer and a floating-point parameter.
        return pick<std::string>({"upper", "lower", "count", "default:'d'", "cat:'!'", "cat:1:2.5", "strlen",
                                  "escape", "raw", "nosuch", "substr:1:2", "replace:'a':'b'"});
    }

    // mostly a comparison, which every operand converts for
    std::string condition() {
        if (chance(25)) return expression(2);
        return expression(2) + pick<std::string>({" == ", " != ", " < ", " >= "}) + expression(2);
    }

    std::string expression(int depth) {
        if (depth <= 0 || chance(30)) return chance(50) ? literal() : variable(0);
        switch (number(0, 9)) {
        case 0: return "(" + expression(depth - 1) + ")";
        case 1: return "not " + expression(depth - 1);
        case 2: return literal() + "|" + modifier();
        case 3:
            // For version 1 the draw falls through to the binary operators, which then take 7 of
            // the 10 cases instead of 6. With $s on the right the pattern is known at run time
            // only.
            if (_version == 2) return expression(depth - 1) + " =~ " + pick<std::string>({"'a'", "''", "'^[0-9]+$'", "'('", "$s"});
            [[fallthrough]];
        default: {
            std::string op = pick<std::string>({" + ", " - ", " * ", " / ", " % ", " == ", " != ", " < ", " <= ",
                                                " > ", " >= ", " and ", " or ", " && ", " || "});
            return expression(depth - 1) + op + expression(depth - 1);
        }
        }
    }

    std::mt19937 _random;
    int _version = 1;
    int _loops = 0;
};

// the text of a run, or its failure with the C path's wording
template <typename Run>
std::string outcome(Run run, bool native) {
    // Only run-time failures become text; any other exception leaves the test. The class prefix is
    // cut off first because cFailure() takes the bare message, then the native wording is
    // translated so both paths can be compared as strings.
    try {
        return run();
    } catch (const RunTimeError& error) {
        std::string message = std::string(error.what()).substr(std::string("RunTimeError: ").size());
        return "failed: " + (native ? cFailure(message) : message);
    }
}

constexpr int count = 500;

TEST(Differential, BothBackEndsRenderRandomTemplatesAlike) {
    RandomTemplate random(152);
    std::vector<std::string> texts, sources;
    std::vector<int> versions;
    std::vector<std::unique_ptr<Template>> compiled;
    std::vector<std::unique_ptr<Data>> data;
    int refused = 0;
    for (int i = 0; i < count; ++i) {
        int version = i % 2 + 1;
        std::string text = random.text(version);
        // Drawn before the build is tried, so a refused text uses up the same draws as one that
        // builds and the later texts do not depend on what was refused.
        std::unique_ptr<Data> values = random.data();
        try {
            auto built = std::make_unique<Template>(Buffer(text.data(), text.size(), version));
            // The C source is made before anything is stored: if this throws, neither vector has
            // grown. Together with the two pushes after the try block this keeps texts, data,
            // compiled and sources at the same index for each template.
            std::string source = built->compile();
            compiled.push_back(std::move(built));
            sources.push_back(std::move(source));
        } catch (const CompileError& error) {
            if (std::getenv("QUILLET_SHOW_REFUSED")) std::cerr << error.what() << "\n" << text << "\n\n";
            ++refused;
            // the C path refuses the same text
            EXPECT_THROW(CCode(Buffer(text.data(), text.size(), version)), CompileError) << error.what() << "\n" << text;
            continue;
        } catch (const std::exception& error) {
            ADD_FAILURE() << "not a compile error: " << error.what() << "\n" << text;
            continue;
        }
        texts.push_back(text);
        data.push_back(std::move(values));
    }
    // many random texts build (the rest ask conversions a node does not offer)
    EXPECT_GT(compiled.size(), static_cast<std::size_t>(count) / 4) << refused << " refused";
    LibraryBuilder builder;
    std::vector<std::string> libraries = builder.build(sources);
    int different = 0;
    for (std::size_t i = 0; i < compiled.size(); ++i) {
        // Braces are needed: with round brackets this would be read as the declaration of a
        // function with a parameter called libraries.
        Template library{LibraryFile(libraries[i])};
        // Both runs use the same data object, the native one first, so a run that changed it would
        // show up as a difference.
        std::string native = outcome([&] { return compiled[i]->process(*data[i], "html"); }, true);
        std::string fromC = outcome([&] { return library.process(*data[i], "html"); }, false);
        if (native != fromC) {
            ++different;
            ADD_FAILURE() << texts[i] << "\nin process: " << native << "\nC source:   " << fromC;
        }
    }
    EXPECT_EQ(different, 0);
}

}  // namespace
