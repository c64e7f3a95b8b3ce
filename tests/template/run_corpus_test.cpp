// The corpus through every back end: written as C, built with gcc into libraries
// and run through the bare callbacks and through Template, and compiled in
// process by Template, each also in one workspace for all runs. All give the same
// texts.
#include <gtest/gtest.h>

#include "run_corpus.h"
#include "run_support.h"
#include "template/errors.h"
#include "template/escapers.h"
#include "template/internal/callbacks.h"
#include "template/internal/ccode.h"
#include "template/internal/handler.h"
#include "template/source.h"
#include "template/template.h"

using namespace Quillet;
using namespace Quillet::Internal;
using namespace QuilletTest;

namespace {

using Show = void (*)(quillet_tpl_callbacks*, void*);

std::string render(Show show, const Data& data, const std::string& escaping) {
    Handler handler(data, Escaper::get(escaping));
    handler.output.reserve(4096);
    show(const_cast<quillet_tpl_callbacks*>(&callbacks), &handler);
    if (!handler.error.empty()) throw RunTimeError(handler.error);
    return handler.output;
}

// the text of a run, or the text of its failure
template <typename Run>
std::string outcome(Run run) {
    try {
        return run();
    } catch (const RunTimeError& error) {
        return std::string("failed: ") + error.what();
    }
}

// a run in a workspace that every run before used: its text appended, nothing on failure
std::string inWorkspace(const Template& t, Workspace& workspace, const std::string& escaping) {
    std::string out = "|";
    std::string failed = outcome([&] {
        t.process(*corpusData(), escaping, workspace, out);
        return std::string();
    });
    if (!failed.empty()) return out == "|" ? failed : "appended by a failed run: " + out;
    return out.substr(1);
}

TEST(Corpus, RendersTheSameTextsThroughEveryBackEnd) {
    const auto& cases = corpus();
    std::vector<std::unique_ptr<Template>> compiled;
    std::vector<std::string> sources;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Buffer buffer(c.text.data(), c.text.size(), c.version);
        ASSERT_NO_THROW(compiled.push_back(std::make_unique<Template>(buffer)));
        sources.push_back(compiled.back()->compile());
        EXPECT_EQ(sources.back(), CCode(buffer).text());
    }
    LibraryBuilder builder;
    std::vector<std::string> libraries = builder.build(sources);
    // one for every run of the corpus, one after another
    Workspace workspace;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const CorpusCase& c = cases[i];
        SCOPED_TRACE(c.name);
        std::string native = c.failure ? "failed: RunTimeError: " + std::string(c.failure) : c.expected;
        std::string fromC = c.failure ? "failed: RunTimeError: " + cFailure(c.failure) : c.expected;

        EXPECT_EQ(outcome([&] { return compiled[i]->process(*corpusData(), c.escaping); }), native);
        EXPECT_EQ(inWorkspace(*compiled[i], workspace, c.escaping), native);

        Template library{LibraryFile(libraries[i])};
        EXPECT_EQ(library.encoding(), compiled[i]->encoding());
        EXPECT_EQ(library.personalized(), compiled[i]->personalized());
        EXPECT_EQ(library.compile(), "");
        EXPECT_EQ(outcome([&] { return library.process(*corpusData(), c.escaping); }), fromC);
        EXPECT_EQ(inWorkspace(library, workspace, c.escaping), fromC);

        Loaded bare(libraries[i]);
        auto show = reinterpret_cast<Show>(bare.symbol("show_template"));
        ASSERT_NE(show, nullptr);
        EXPECT_EQ(outcome([&] { return render(show, *corpusData(), c.escaping); }), fromC);
    }
}

}  // namespace
