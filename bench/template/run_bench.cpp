// Personalising messages: compile + run per message, and run only, for a mail
// subject, a 2 KB text and a 30 KB HTML body (20 variables, 2 loops, 5
// modifiers), and a log line run per line. Each through the in-process compiler
// (instruction array and interpreter), through a library built by gcc from the
// same template's C source, and through a mustache library rendering an
// equivalent template (mustache has no modifiers: there they are plain values).
// Allocations per iteration are counted by a replaced operator new.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <kainjow/mustache.hpp>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "run_corpus.h"
#include "template/data.h"
#include "template/source.h"
#include "template/template.h"

// counted by the replaced operator new (run_allocations.cpp)
extern std::atomic<long> allocations;

namespace {

enum class Syntax { Quillet, Mustache };

// Builds one template text piece by piece in the chosen syntax. The makers below call it without
// looking at the syntax, so both engines get the same sequence of text, variables and loops.
struct Writer {
    Syntax syntax;
    std::string text;

    void raw(const std::string& s) { text += s; }
    void variable(const std::string& name) {
        text += syntax == Syntax::Quillet ? "{$" + name + "}" : "{{" + name + "}}";
    }
    // The modifier may carry parameters: "total" with "number_format:2" gives
    // {$total|number_format:2}. In mustache only {{total}} remains, and mustacheData() supplies a
    // value that is already formatted.
    void modified(const std::string& name, const std::string& modifier) {
        text += syntax == Syntax::Quillet ? "{$" + name + "|" + modifier + "}" : "{{" + name + "}}";
    }
    // Each loop is a table row of two fields. Mustache looks names up in the current item, so its
    // row uses the bare field names and needs no item name.
    void loop(const std::string& list, const std::string& item, const std::string& first, const std::string& second) {
        if (syntax == Syntax::Quillet)
            text += "{foreach $" + list + " as $" + item + "}<tr><td>{$" + item + "." + first + "}</td><td>{$" + item +
                    "." + second + "}</td></tr>\n{/foreach}";
        else
            text += "{{#" + list + "}}<tr><td>{{" + first + "}}</td><td>{{" + second + "}}</td></tr>\n{{/" + list + "}}";
    }
};

const char* const filler =
    "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor incididunt ut labore et "
    "dolore magna aliqua. Ut enim ad minim veniam, quis nostrud exercitation ullamco laboris nisi ut aliquip. ";

// the five modifiers and twenty variables every message template uses
void personal(Writer& w, int spread, const std::string& between) {
    int written = 0;
    // The names var0 to var14 must match those assigned in quilletData() and mustacheData(), which
    // run to the same bound of 15.
    for (int i = 0; i < 15; ++i) {
        w.variable("var" + std::to_string(i));
        // spread sets how much text follows each plain variable. With 0 the variables stand back
        // to back; with 8, as in html30k, these variables alone bring 120 copies of between.
        for (int k = 0; k < spread; ++k) w.raw(between);
        ++written;
    }
    w.modified("firstname", "upper");
    w.raw(between);
    w.modified("lastname", "lower");
    w.raw(between);
    w.modified("total", "number_format:2");
    w.raw(between);
    w.modified("sender", "truncate:10");
    w.raw(between);
    w.modified("unsubscribe", "urlencode");
    w.loop("products", "product", "name", "price");
    w.raw(between);
    w.loop("links", "link", "url", "title");
}

// Does not use personal(): a subject has just five variables, two of them modified, and no loop.
std::string subject(Syntax syntax) {
    Writer w{syntax, {}};
    w.raw("Hello ");
    w.modified("firstname", "upper");
    w.raw(", your order ");
    w.variable("var1");
    w.raw(" of ");
    w.variable("var2");
    w.raw(" has shipped: ");
    w.variable("var3");
    w.raw(" items, total ");
    w.modified("total", "number_format:2");
    return w.text;
}

std::string text2k(Syntax syntax) {
    Writer w{syntax, {}};
    w.raw("Dear ");
    // All variables and loops come first, without text after the plain ones, and the filler
    // follows as one unbroken stretch of raw text.
    personal(w, 0, " ");
    for (int i = 0; i < 16; ++i) w.raw(filler);
    return w.text;
}

std::string html30k(Syntax syntax) {
    Writer w{syntax, {}};
    w.raw("<!DOCTYPE html><html><head><title>Offer</title></head><body><table width=\"100%\"><tr><td>\n");
    // Serves as the text between variables, so the markup is spread through the whole template: 15
    // * 8 copies after the plain variables and 5 more around the modified ones and the loops.
    std::string paragraph = "<p style=\"font-family:Arial,sans-serif;font-size:14px;color:#333333\">" +
                            std::string(filler) + "</p>\n";
    personal(w, 8, paragraph);
    w.raw("</td></tr></table></body></html>\n");
    return w.text;
}

// a 200-line mail: a variable on every line, a modifier on every tenth, a loop
// every twentieth
std::string mail200(Syntax syntax) {
    Writer w{syntax, {}};
    for (int line = 0; line < 200; ++line) {
        if (line % 20 == 19) {
            w.loop("products", "product", "name", "price");
            continue;
        }
        w.raw("Line " + std::to_string(line) + " of your message: ");
        w.variable("var" + std::to_string(line % 15));
        w.raw(", kind regards from ");
        if (line % 10 == 5) w.modified("firstname", "upper");
        else w.variable("lastname");
        w.raw(".\n");
    }
    return w.text;
}

std::string logLine(Syntax syntax) {
    Writer w{syntax, {}};
    // The same eight names are assigned in quilletData() and mustacheData(); a field added here
    // has to be added in both.
    const char* const fields[] = {"time", "id", "from", "to", "ip", "status", "code", "size"};
    for (const char* field : fields) {
        w.variable(field);
        w.raw(" ");
    }
    w.raw("\n");
    return w.text;
}

// Makes count rows of two fields. list("name", "price", 5) runs from {name: "item 0", price: 5} to
// {name: "item 4", price: 45}, with the second field stored as a number.
Quillet::VariantValue list(const char* first, const char* second, int count) {
    Quillet::VariantValue::Vector items;
    for (int i = 0; i < count; ++i)
        items.emplace_back(Quillet::VariantValue::Map{{first, "item " + std::to_string(i)}, {second, 10 * i + 5}});
    return Quillet::VariantValue(std::move(items));
}

// Holds the raw values, which the templates' modifiers then work on while rendering. One set
// serves every message template and the log line, and it is built before the timed loop.
std::unique_ptr<Quillet::Data> quilletData() {
    auto data = std::make_unique<Quillet::Data>();
    for (int i = 0; i < 15; ++i) data->assign("var" + std::to_string(i), "value number " + std::to_string(i));
    data->assign("firstname", "Ann").assign("lastname", "EXAMPLE").assign("total", 1234.5);
    data->assign("sender", "Postmaster of the example shop").assign("unsubscribe", "https://example.com/u?id=5&x=1");
    data->assign("products", list("name", "price", 5)).assign("links", list("url", "title", 3));
    const char* const fields[] = {"time", "id", "from", "to", "ip", "status", "code", "size"};
    for (const char* field : fields) data->assign(field, std::string(field) + "-value");
    return data;
}

// The counterpart of quilletData() for an engine without modifiers: values that the Quillet
// templates modify are stored here in finished form, such as "1,234.50" for 1234.5 with
// number_format:2. The mustache timings therefore contain no modifier work.
kainjow::mustache::data mustacheData() {
    using kainjow::mustache::data;
    data d;
    for (int i = 0; i < 15; ++i) d.set("var" + std::to_string(i), "value number " + std::to_string(i));
    d.set("firstname", "ANN");
    d.set("lastname", "example");
    d.set("total", "1,234.50");
    d.set("sender", "Postmaster...");
    d.set("unsubscribe", "https%3A%2F%2Fexample.com");
    auto makeList = [](const char* first, const char* second, int count) {
        // The type must be given, since a default-constructed value is an object, as d and item
        // are, and push_back needs a list.
        data items{data::type::list};
        for (int i = 0; i < count; ++i) {
            data item;
            item.set(first, "item " + std::to_string(i));
            // This library's data has no number type, so the number is stored as text.
            item.set(second, std::to_string(10 * i + 5));
            items.push_back(item);
        }
        return items;
    };
    d.set("products", makeList("name", "price", 5));
    d.set("links", makeList("url", "title", 3));
    const char* const fields[] = {"time", "id", "from", "to", "ip", "status", "code", "size"};
    for (const char* field : fields) d.set(field, std::string(field) + "-value");
    return d;
}


// the template's C source (or the given C source) built by gcc, loaded as a template
std::unique_ptr<Quillet::Template> library(const std::string& text, bool isSource = false) {
    // the libraries' directory, removed at exit
    static const struct Directory {
        Directory() {
            path = (std::filesystem::temp_directory_path() / "quillet-bench-XXXXXX").string();
            // mkdtemp replaces the six X characters in place, so afterwards path holds the real
            // directory name. It needs a writable buffer, hence data() rather than c_str().
            if (!mkdtemp(path.data())) throw std::runtime_error("no temporary directory");
        }
        ~Directory() {
            std::error_code ignored;
            // The overload with an error code does not throw when removal fails; an exception
            // leaving this destructor would end the program.
            std::filesystem::remove_all(path, ignored);
        }
        std::string path;
    } temporary;
    const std::string& directory = temporary.path;
    // Gives each call its own files, t0.c and t0.so, then t1 and so on, so a new build never
    // overwrites a library that is still loaded. A plain int, so calls must come from one thread.
    static int next = 0;
    std::string base = directory + "/t" + std::to_string(next++);
    // The stream is a temporary that is destroyed at the end of the statement. This flushes and
    // closes the file before gcc reads it.
    if (isSource) std::ofstream(base + ".c") << text;
    else std::ofstream(base + ".c") << Quillet::Template(Quillet::Buffer(text.data(), text.size(), 1)).compile();
    // QUILLET_INCLUDE_DIR must be a string literal defined by the build, since it is joined to its
    // neighbours at compile time. -fexceptions lets a C++ exception thrown below the generated C
    // code unwind through it.
    std::string command = "gcc -shared -fPIC -O2 -fexceptions -I" QUILLET_INCLUDE_DIR " -o " + base + ".so " + base + ".c";
    // system() waits for the shell, so the library is complete before it is opened below. A
    // missing gcc also gives a nonzero status and ends up here.
    if (std::system(command.c_str()) != 0) throw std::runtime_error("gcc failed");
    auto result = std::make_unique<Quillet::Template>(Quillet::LibraryFile(base + ".so"));
    return result;
}

using Maker = std::string (*)(Syntax);

// Called after the loop, when the iteration count is final. before must be read right ahead of the
// loop, so that setup is left out: from 1000 to 5000 allocations over 200 iterations gives 20 per
// iteration.
void report(benchmark::State& state, long before, std::size_t bytes) {
    state.counters["allocs"] =
        static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations());
    // The size of one rendered output, not of the template; the callers pass that of their last
    // round.
    state.counters["bytes"] = static_cast<double>(bytes);
    // kIsRate divides the count by the elapsed time, which gives renders per second.
    state.counters["renders"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Measures the cost of a template that is used once: each round constructs the template, renders
// it and destroys it. The template text and the data are made beforehand and reused.
void compileRun(benchmark::State& state, Maker maker) {
    std::string text = maker(Syntax::Quillet);
    auto data = quilletData();
    std::size_t bytes = 0;
    // Read after the text and data are built, so their allocations are not counted.
    long before = allocations.load();
    for (auto _ : state) {
        Quillet::Template t(Quillet::Buffer(text.data(), text.size(), 1));
        std::string out = t.process(*data, "html");
        bytes = out.size();
        benchmark::DoNotOptimize(out);
    }
    report(state, before, bytes);
}

// Measures rendering alone: the template is constructed once, ahead of the loop and of the
// allocation count, and processed again each round with the same data.
void run(benchmark::State& state, Maker maker) {
    std::string text = maker(Syntax::Quillet);
    auto data = quilletData();
    Quillet::Template t(Quillet::Buffer(text.data(), text.size(), 1));
    std::size_t bytes = 0;
    long before = allocations.load();
    for (auto _ : state) {
        std::string out = t.process(*data, "html");
        bytes = out.size();
        benchmark::DoNotOptimize(out);
    }
    report(state, before, bytes);
}

// The same loop as run(), with the template coming from a compiled library. Generating the C
// source, running gcc and loading the result all happen in library(), before timing starts.
void gccRun(benchmark::State& state, Maker maker) {
    auto data = quilletData();
    auto t = library(maker(Syntax::Quillet));
    std::size_t bytes = 0;
    long before = allocations.load();
    for (auto _ : state) {
        std::string out = t->process(*data, "html");
        bytes = out.size();
        benchmark::DoNotOptimize(out);
    }
    report(state, before, bytes);
}

// The mustache side of compileRun(): the constructor parses the text in every round, and rendering
// follows.
void mustacheCompileRun(benchmark::State& state, Maker maker) {
    std::string text = maker(Syntax::Mustache);
    auto data = mustacheData();
    std::size_t bytes = 0;
    long before = allocations.load();
    for (auto _ : state) {
        kainjow::mustache::mustache tmpl(text);
        std::string out = tmpl.render(data);
        bytes = out.size();
        benchmark::DoNotOptimize(out);
    }
    report(state, before, bytes);
}

void mustacheRun(benchmark::State& state, Maker maker) {
    std::string text = maker(Syntax::Mustache);
    auto data = mustacheData();
    kainjow::mustache::mustache tmpl(text);
    // Checked once before timing, so that rendering a template that failed to parse is not
    // measured.
    if (!tmpl.is_valid()) throw std::runtime_error(tmpl.error_message());
    std::size_t bytes = 0;
    long before = allocations.load();
    for (auto _ : state) {
        std::string out = tmpl.render(data);
        bytes = out.size();
        benchmark::DoNotOptimize(out);
    }
    report(state, before, bytes);
}

// the test corpus (its successful runs), one pass over every template per
// iteration, in process and through gcc-built libraries
void corpus(benchmark::State& state, bool gcc) {
    std::vector<std::unique_ptr<Quillet::Template>> templates;
    // Runs parallel to templates: cases[i] belongs to templates[i], so both are appended to in the
    // same pass. It holds addresses of corpus entries, which must outlive the loop below.
    std::vector<const QuilletTest::CorpusCase*> cases;
    for (const auto& c : QuilletTest::corpus()) {
        // rfind with position 0 can only match at the start, so this is a prefix test: "once_a" is
        // skipped and "at_once_a" is kept.
        if (c.failure || std::string(c.name).rfind("once_", 0) == 0) continue;
        Quillet::Buffer buffer(c.text.data(), c.text.size(), c.version);
        // The C source is generated here and passed as source because library() itself would wrap
        // a template text with version 1, while each case brings its own version.
        if (gcc) templates.push_back(library(Quillet::Template(buffer).compile(), true));
        else templates.push_back(std::make_unique<Quillet::Template>(buffer));
        cases.push_back(&c);
    }
    auto data = QuilletTest::corpusData();
    long before = allocations.load();
    for (auto _ : state) {
        for (std::size_t i = 0; i < templates.size(); ++i) {
            std::string out = templates[i]->process(*data, cases[i]->escaping);
            benchmark::DoNotOptimize(out);
        }
    }
    report(state, before, 0);
    // The outputs of many templates have no single size, so the counter that report() has just set
    // is taken out again.
    state.counters.erase("bytes");
    // An iteration is a pass over all templates, so "allocs" and "renders" count passes too; this
    // number is needed to get to values per template.
    state.counters["templates"] = static_cast<double>(templates.size());
}

// Both runs take the same cases, so their times differ only by how the templates are executed.
BENCHMARK_CAPTURE(corpus, in_process, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(corpus, gcc_library, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(compileRun, subject, subject)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(gccRun, subject, subject)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(mustacheCompileRun, subject, subject)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(compileRun, text2k, text2k)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(gccRun, text2k, text2k)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(mustacheCompileRun, text2k, text2k)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(compileRun, html30k, html30k)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(gccRun, html30k, html30k)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(mustacheCompileRun, html30k, html30k)->Unit(benchmark::kMicrosecond);
// From here on the templates are prepared before timing; compare with compileRun above to see the
// share that compiling takes.
BENCHMARK_CAPTURE(run, subject, subject)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(run, text2k, text2k)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(run, html30k, html30k)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(mustacheRun, html30k, html30k)->Unit(benchmark::kMicrosecond);
// a log line: run only, per line
// renders per second of a 200-line mail: in process, gcc-built, mustache
BENCHMARK_CAPTURE(run, mail200, mail200)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(gccRun, mail200, mail200)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(mustacheRun, mail200, mail200)->Unit(benchmark::kMicrosecond);
// No unit is set for the log line, so its times are shown in the default nanoseconds, which suits
// such a short render.
BENCHMARK_CAPTURE(run, logline, logLine);
BENCHMARK_CAPTURE(gccRun, logline, logLine);
BENCHMARK_CAPTURE(mustacheRun, logline, logLine);

}  // namespace

BENCHMARK_MAIN();
