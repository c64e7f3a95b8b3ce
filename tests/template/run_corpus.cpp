/*
 * Supplies the variables, the table of templates and the failure wording for tests that run
 * templates and compare their output. The rows of corpus() read the names assigned in
 * corpusData(), so changing a value there changes what many rows must expect. Two of those
 * entries, the tick modifier and the member cb.x, change with each use, so every case needs data
 * of its own from a new corpusData() call. A row holds a name, a number 1 or 2, the template, the
 * name of an escaper, the expected output and, for failing runs, the error text.
 */
#include "run_corpus.h"

#include <cstdint>

#include "template/modifiers.h"

namespace QuilletTest {

using Quillet::VariantValue;

namespace {

// counts its own calls and gives the count
class Tick : public Quillet::Modifier {
public:
    // Ignores its input and parameters and counts before returning, so the first call gives 1.
    // This makes repeated evaluation visible: {$n / $name|tick}/{$name|tick} must print 7/2, and
    // an operand evaluated twice would change both numbers.
    VariantValue modify(const Quillet::Value&, const std::vector<VariantValue>&) override {
        return VariantValue(static_cast<long>(++calls));
    }
    // Belongs to the object, so the count starts at zero again with each new data set.
    long calls = 0;
};

// The length is given because construction from a plain literal would stop at the zero byte; the
// four bytes are a, zero, 1 and b. The literal is split because \01 would otherwise be read as one
// octal escape.
std::string withZero() { return std::string("a\0" "1b", 4); }

}  // namespace

std::unique_ptr<Quillet::Data> corpusData() {
    // The modifier is registered by its address, so it must live as long as the data that refers
    // to it; as a member it shares that lifetime.
    struct Owned : Quillet::Data {
        Tick tick;
    };
    auto data = std::make_unique<Owned>();
    data->modifier("tick", &data->tick);
    data->assign("name", "World");
    data->assign("html", "<b>&</b>");
    data->assign("q", "a b&c");
    data->assign("n", 7);
    // Negative, to pin down the sign of the results: $m % 4 must be -3, the remainder of a
    // division that truncates towards zero.
    data->assign("m", -7);
    // Serves both as a false condition and as a zero divisor; fz below is the divisor for the
    // double case.
    data->assign("z", 0);
    data->assign("two", 2);
    data->assign("f", 2.5);
    data->assign("fz", 0.0);
    // Text on purpose: $s5 == 5 must be true although one side is a string.
    data->assign("s5", "5");
    data->assign("empty", "");
    data->assign("t", true);
    // Its quotient by minus1 does not fit in 64 bits, and the case minimum_by_minus_one expects
    // the same minimum back and a remainder of 0. The cast keeps the value only where long has 64
    // bits.
    data->assign("big", static_cast<long>(INT64_MIN));
    data->assign("minus1", -1);
    data->assign("k2", "b");
    data->assign("list", VariantValue(VariantValue::Vector{1, 2, 3}));
    data->assign("words", VariantValue(VariantValue::Vector{"a", "b"}));
    // Entered out of order, while foreach_map expects a=1 b=2 c=3, so iteration has to go by key.
    data->assign("map", VariantValue(VariantValue::Map{{"b", 2}, {"a", 1}, {"c", 3}}));
    data->assign("user", VariantValue(VariantValue::Map{{"name", "Ann"}, {"age", 30}, {"tags", VariantValue(VariantValue::Vector{"x", "y"})}}));
    // a computed member whose text changes length from one reading to the next
    auto calls = std::make_shared<int>(0);
    // The counter is shared because the lambda outlives this function and needs state that
    // persists between calls. Odd readings give "a" and even ones a hundred z, so code that
    // measured one reading and copied another would mix up lengths. In once_changing_member the
    // first comparison sees "a" and the second the long text, and neither matches.
    auto changing = std::make_shared<Quillet::Internal::CallbackValue>(
        [calls]() { return VariantValue(++*calls % 2 ? std::string("a") : std::string(100, 'z')); }, false);
    data->assign("cb", VariantValue(VariantValue::Map{{"x", VariantValue(std::shared_ptr<Quillet::Value>(changing))}}));
    return data;
}

// Rows store the native wording; this gives the other spelling for division by zero and returns
// other messages unchanged, such as the one for an invalid pattern.
std::string cFailure(const std::string& native) {
    return native == "Division by zero" ? "Zero division error" : native;
}

// The table is built on the first call and then shared, so the returned reference stays valid
// until the program ends. A row that leaves out the last field expects success. A failing row
// expects empty output even when text comes before the failure, as in a{7 / $z}.
const std::vector<CorpusCase>& corpus() {
    // Some results look odd but are intended. 'abc' < 'abd' is false because ordering turns both
    // strings into numbers, and neither is less. Both sides of and/or are evaluated: in
    // and_or_evaluate_both the two conditions use up ticks 1 and 2, so the last tag prints 3, and
    // in fail_and_right_side 1 / $z fails although the left side is already false. In
    // foreach_member the loop variable keeps its last value, y, after the loop.
    static const std::vector<CorpusCase> cases = {
        // output and escaping
        {"hello", 1, "Hello {$name}!", "raw", "Hello World!"},
        {"escaped", 1, "{$html}", "html", "&lt;b&gt;&amp;&lt;/b&gt;"},
        {"raw_filter", 1, "{$html|raw}", "html", "<b>&</b>"},
        {"raw_last", 1, "{$html|upper|raw}", "html", "<B>&</B>"},
        {"raw_first", 1, "{$html|raw|upper}", "html", "&lt;B&gt;&amp;&lt;/B&gt;"},
        {"string_literal", 1, "{'<b>'}", "html", "<b>"},
        {"url", 1, "{mode=url}{$q}", "url", "a+b%26c"},
        {"unknown_escaper", 1, "{$html}", "nope", "&lt;b&gt;&amp;&lt;/b&gt;"},
        {"raw_escaper", 1, "{$html}", "raw", "<b>&</b>"},
        {"escape_mode", 2, "{escape}<p>{$html}</p>", "html", "<p>&lt;b&gt;&amp;&lt;/b&gt;</p>"},
        {"literals", 1, "{(true)}{(false)}{5}{-3}{2.50}", "raw", "truefalse5-32.5"},
        {"bare_booleans", 1, "{true}{false}{true|upper}|", "raw", "truefalse|"},
        {"bare_booleans_v2", 2, "{true}{false}", "raw", "truefalse"},
        {"special_bytes", 1, "q\"\\\t\n'?" "?=" "{$name}", "raw", "q\"\\\t\n'?" "?=" "World"},
        {"zero_byte", 1, withZero() + "{$name}", "raw", withZero() + "World"},
        {"empty", 1, "", "raw", ""},
        {"raw_brace_v2", 2, "a { b } {$name}", "raw", "a { b } World"},
        {"raw_tag_v1", 1, "a { b } {$name}", "raw", "a { b } World"},
        // arithmetic
        {"precedence", 1, "{1 + 2 * 3} {10 - 4 - 3}", "raw", "7 3"},
        {"integer_division", 1, "{7 / 2} {-7 / 2} {-7 % 2}", "raw", "3 -3 -1"},
        {"value_division", 1, "{$n / $two} {$n / $f} {$m % 4} {$n % 4}", "raw", "3 2.8 -3 3"},
        {"value_plus", 1, "{$n + 1} {$n - $m} {$f * 2} {$n - -5} {3 - -2}", "raw", "8 14 5 12 5"},
        {"string_plus", 1, "{$x = '5'}{$x + 1}", "raw", "6"},
        {"doubles", 1, "{1.5 + 1} {0.1 + 0.2} {2.0 * 3} {7.5 - 0.25}", "raw", "2.5 0.3 6 7.25"},
        {"remainder_as_double", 1, "{5 % 2 + 1.5} {1.5 * (7 % 4)} {(2 % 3) == 1.0} {(3 % 2) == 1.0}", "raw",
         "2.5 4.5 false true"},
        {"value_remainder", 1, "{$n - 1.0e20 % 3} {$n + ($words|count % 4)} {$f % 2}", "raw", "7 9 0"},
        {"tiny_double", 1, "{1.0e-20 * 1.0e20} {1.0e-20 > 0}", "raw", "1 true"},
        {"minimum_by_minus_one", 1, "{-9223372036854775808 / -1} {-9223372036854775808 % -1} {$big / $minus1} {$big % $minus1}",
         "raw", "-9223372036854775808 0 -9223372036854775808 0"},
        {"wrapping", 1, "{9223372036854775807 + 1}", "raw", "-9223372036854775808"},
        // comparisons and logic
        {"equals", 1, "{'a' == 'a'}{1 == 1.0}{'ab' == 'abc'}{$t == true}", "raw", "truetruefalsetrue"},
        {"equals_values", 1, "{$n == 7}{$s5 == 5}{$name == 'World'}{$name != 'world'}", "raw", "truetruetruetrue"},
        {"ordering", 1, "{'abc' < 'abd'}{$n > 6}{$f >= 2.5}{$n <= $f}{2 < 2.5}", "raw", "falsetruetruefalsetrue"},
        {"and_or", 1, "{if $n > 5 and $name == 'World'}yes{else}no{/if}{if $z or $t}x{/if}{if $z && $t}y{/if}", "raw",
         "yesx"},
        {"and_or_evaluate_both", 1, "{if $z and $name|tick}x{/if}{if $t or $name|tick}y{/if}{$name|tick}", "raw", "y3"},
        {"not", 1, "{if not $empty}empty{/if}{if ($z or $t) and not $z}ok{/if}{not $t}", "raw", "emptyokfalse"},
        {"elseif", 1, "{if $n > 100}a{elseif $n > 5}b{else}c{/if}{if $z}a{elseif $z}b{/if}", "raw", "b"},
        {"regex_empty_pattern", 2, "{$name =~ ''}{'' =~ ''}", "raw", "truetrue"},
        {"regex", 2, "{if $name =~ 'or'}m{/if}{if $name =~ '^or'}n{/if}{$name =~ '^W.*d$'}", "raw", "mtrue"},
        // loops
        {"foreach", 1, "{foreach $list as $v}{$v},{/foreach}", "raw", "1,2,3,"},
        {"foreach_map", 1, "{foreach $map as $k => $v}{$k}={$v} {/foreach}", "raw", "a=1 b=2 c=3 "},
        {"foreach_in", 1, "{foreach $v in $words}[{$v}]{/foreach}", "raw", "[a][b]"},
        {"foreach_else_missing", 1, "{foreach $none as $v}x{foreachelse}empty{/foreach}", "raw", "empty"},
        {"foreach_else_scalar", 1, "{foreach $n as $v}x{foreachelse}scalar{/foreach}", "raw", "scalar"},
        {"foreach_else_full", 1, "{foreach $list as $v}{$v}{foreachelse}none{/foreach}", "raw", "123"},
        {"foreach_nested", 1, "{foreach $words as $a}{foreach $list as $b}{$a}{$b} {/foreach}{/foreach}", "raw",
         "a1 a2 a3 b1 b2 b3 "},
        {"foreach_member", 2, "{foreach $user.tags as $i => $t}{$i}:{$t};{/foreach}{$t}", "raw", "0:x;1:y;y"},
        // members
        {"members", 1, "{$user.name} {$user['age']} {$list[1]} {$user.tags[0]} {$map[$k2]}", "raw", "Ann 30 2 x 2"},
        {"missing", 1, "{$none.x.y}|{$none}|{$list[7]}", "raw", "||"},
        // assignments
        {"assign_integer", 1, "{assign 5 to $x}{$x * 2}", "raw", "10"},
        {"assign_hides", 1, "{$name = 'Bob'}{$name}", "raw", "Bob"},
        {"assign_double", 1, "{$x = 2.5}{$x}", "raw", "2.5"},
        {"assign_boolean", 1, "{$x = $n > 3}{$x}", "raw", "true"},
        {"assign_value", 2, "{$x = $user}{$x.name}{$y = $x}{$y.age}", "raw", "Ann30"},
        // modifiers
        {"modifier", 1, "{$name|upper}", "raw", "WORLD"},
        {"modifier_parameters", 1, "{$name|replace:'o':'0'|cat:'!':1:2.5:true}", "raw", "W0rld!12.5true"},
        {"modifier_default", 1, "{$empty|default:'dflt'}{$none|default:\"x\"}", "raw", "dfltx"},
        {"modifier_count", 1, "{$words|count}", "raw", "2"},
        {"modifier_unknown", 1, "{$name|nosuch}", "raw", "World"},
        {"modifier_literal", 1, "{'abc'|upper}{5|cat:'x'}", "raw", "ABC5x"},
        {"modifier_chain", 1, "{$name|upper|lower|substr:1:3}", "raw", "orl"},
        {"modifier_as_number", 1, "{if $words|count == 0}none{else}some{/if}{$list|count % 2}{$list|count == 3}",
         "raw", "some1true"},
        {"modifier_compare", 1, "{$name|upper == 'WORLD'}{if $words|count > 1}many{/if}", "raw", "truemany"},
        // each operand is evaluated once
        {"once_string", 2, "{$name|tick =~ '^1$'}{$name|tick}", "raw", "true2"},
        {"once_value_division", 1, "{$n / $name|tick}/{$name|tick}", "raw", "7/2"},
        {"once_double_division", 1, "{7.0 / $name|tick}/{$name|tick}", "raw", "7/2"},
        {"once_changing_member", 2, "{$cb.x =~ 'z'}{$cb.x == 'z'}", "raw", "falsefalse"},
        {"once_changing_compare", 1, "{$cb.x == 'a'}", "raw", "true"},
        // failing runs
        {"fail_integer_division", 1, "a{7 / $z}", "raw", "", "Division by zero"},
        {"fail_modulo", 1, "{$n % 0}", "raw", "", "Division by zero"},
        {"fail_value_division", 1, "{$n / $z}", "raw", "", "Division by zero"},
        {"fail_value_modulo", 1, "{$n + $n % $z}", "raw", "", "Division by zero"},
        {"fail_double_value_division", 1, "{$f / $fz}", "raw", "", "Division by zero"},
        {"fail_double_division", 1, "{1.5 / 0.0}", "raw", "", "Division by zero"},
        {"fail_and_right_side", 1, "{if $z == 1 and (1 / $z) == 1}x{/if}", "raw", "", "Division by zero"},
        {"fail_pattern", 2, "x{$name =~ '('}", "raw", "", "Invalid regular expression"},
    };
    return cases;
}

}  // namespace QuilletTest
