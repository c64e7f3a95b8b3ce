// Scan and parse of a mail subject, a 2 KB text and a 30 KB HTML body (20
// variables, 2 loops, 5 modifiers), and a mustache library parsing the same
// templates written in its own syntax.
#include <benchmark/benchmark.h>

#include <kainjow/mustache.hpp>
#include <stdexcept>
#include <string>

#include "template/internal/syntaxtree.h"
#include "template/source.h"

namespace {

// Chosen once per Writer; each template maker below runs unchanged for either value, which keeps
// the two texts equal in structure.
enum class Syntax { Quillet, Mustache };

// the pieces of a template in either syntax
struct Writer {
    Syntax syntax;
    std::string text;

    void raw(const std::string& s) { text += s; }
    void variable(const std::string& name) {
        text += syntax == Syntax::Quillet ? "{$" + name + "}" : "{{" + name + "}}";
    }
    // a modifier has no mustache equivalent: there it is a plain variable
    void modified(const std::string& name, const std::string& modifier) {
        // For example, "total" with "price" gives {$total|price} on one side and {{total}} on the
        // other, so the mustache parser has slightly less to read.
        text += syntax == Syntax::Quillet ? "{$" + name + "|" + modifier + "}" : "{{" + name + "}}";
    }
    // The body is always passed in Quillet syntax. It goes in as it is for Quillet and is
    // rewritten tag by tag for mustache, where a section brings the item's fields into scope and
    // the item name falls away.
    void loop(const std::string& list, const std::string& item, const std::string& body) {
        if (syntax == Syntax::Quillet) {
            text += "{foreach $" + list + " as $" + item + "}" + body + "{/foreach}";
        } else {
            std::string converted = body;
            // With item "product" and "{$product.name}" at 0, the prefix is 3 + 7 = 10 characters
            // and the brace is at 14, so the field is the 4 characters "name" and 15 characters
            // become "{{name}}". The replacement holds no "{$", so searching again from the same
            // position moves on to the next tag. Only tags of this item are converted, and each
            // must be closed.
            for (std::size_t at = 0; (at = converted.find("{$" + item + ".", at)) != std::string::npos;) {
                std::size_t end = converted.find('}', at);
                std::string field = converted.substr(at + 3 + item.size(), end - at - 3 - item.size());
                converted.replace(at, end - at + 1, "{{" + field + "}}");
            }
            text += "{{#" + list + "}}" + converted + "{{/" + list + "}}";
        }
    }
};

// 208 characters, ending in a space; the loop counts in text2k and html30k are what turn it into
// the wanted sizes.
const char* const filler =
    "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor incididunt ut labore et "
    "dolore magna aliqua. Ut enim ad minim veniam, quis nostrud exercitation ullamco laboris nisi ut aliquip. ";

std::string subject(Syntax syntax) {
    Writer w{syntax, {}};
    w.raw("Hello ");
    w.variable("firstname");
    w.raw(", your order ");
    w.variable("order");
    w.raw(" of ");
    w.variable("date");
    w.raw(" has shipped: ");
    w.variable("count");
    w.raw(" items, total ");
    w.modified("total", "price");
    return w.text;
}

std::string text2k(Syntax syntax) {
    Writer w{syntax, {}};
    w.raw("Dear ");
    w.variable("firstname");
    w.raw(",\n\n");
    // Nine fillers make 1872 characters; the variables and the greeting bring the Quillet text to
    // about 2000.
    for (int i = 0; i < 9; ++i) {
        w.raw(filler);
        w.variable("field" + std::to_string(i));
        w.raw("\n");
    }
    w.raw("Regards,\n");
    w.modified("sender", "upper");
    return w.text;
}

std::string html30k(Syntax syntax) {
    Writer w{syntax, {}};
    w.raw("<!DOCTYPE html><html><head><title>");
    w.modified("subject", "escape");
    w.raw("</title></head><body><table width=\"100%\"><tr><td>\n");
    // Numbers the plain variables from var1. One is written at every sixth block until var15 at
    // block 84; with the five modified ones that makes twenty.
    int variables = 1;
    for (int block = 0; block < 104; ++block) {
        w.raw("<p style=\"font-family:Arial,sans-serif;font-size:14px;color:#333333\">");
        w.raw(filler);
        w.raw("</p>\n");
        if (block % 6 == 0 && variables <= 15) {
            w.variable("var" + std::to_string(variables++));
        }
        // Position in the template follows the block number, not the order of these lines: the
        // links loop at block 70 lands between the date at 65 and the unsubscribe link at 80.
        if (block == 30) w.loop("products", "product", "<tr><td>{$product.name}</td><td>{$product.price}</td></tr>\n");
        if (block == 70) w.loop("links", "link", "<a href=\"{$link.url}\">{$link.title}</a>\n");
        if (block == 45) w.modified("firstname", "upper");
        if (block == 55) w.modified("lastname", "lower");
        if (block == 65) w.modified("date", "date");
        if (block == 80) w.modified("unsubscribe", "url");
    }
    w.raw("</td></tr></table></body></html>\n");
    return w.text;
}

using Maker = std::string (*)(Syntax);

void quillet(benchmark::State& state, Maker maker) {
    std::string text = maker(Syntax::Quillet);
    // Built from the address and length of text, which stays alive and unchanged for the whole
    // benchmark.
    Quillet::Buffer buffer(text.data(), text.size(), 1);
    for (auto _ : state) {
        // A new tree each round lets every parse start from nothing, and puts the tree's
        // construction and destruction into the measured time.
        Quillet::Internal::SyntaxTree tree;
        Quillet::Internal::parse(tree, buffer);
        benchmark::DoNotOptimize(tree.statements());
    }
    // The rate is over the template's own bytes. The two syntaxes give texts of different length,
    // so the "bytes" counter is needed to compare times fairly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["bytes"] = static_cast<double>(text.size());
}

void mustache(benchmark::State& state, Maker maker) {
    std::string text = maker(Syntax::Mustache);
    for (auto _ : state) {
        kainjow::mustache::mustache tmpl(text);
        // The constructor parses and keeps an error instead of throwing it. Without this test a
        // rejected template would be timed as a very fast parse.
        if (!tmpl.is_valid()) throw std::runtime_error(tmpl.error_message());
        benchmark::DoNotOptimize(tmpl);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["bytes"] = static_cast<double>(text.size());
}

// The second argument is only the label in the output (quillet/subject); the third is the maker
// function that gets called.
BENCHMARK_CAPTURE(quillet, subject, subject);
BENCHMARK_CAPTURE(mustache, subject, subject);
BENCHMARK_CAPTURE(quillet, text2k, text2k);
BENCHMARK_CAPTURE(mustache, text2k, text2k);
BENCHMARK_CAPTURE(quillet, html30k, html30k);
BENCHMARK_CAPTURE(mustache, html30k, html30k);

}  // namespace

BENCHMARK_MAIN();
