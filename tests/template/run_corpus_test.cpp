// The corpus written as C, built with gcc into libraries, loaded and rendered.
#include <gtest/gtest.h>

#include "run_corpus.h"
#include "run_support.h"
#include "template/errors.h"
#include "template/escapers.h"
#include "template/internal/callbacks.h"
#include "template/internal/ccode.h"
#include "template/internal/handler.h"
#include "template/source.h"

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

TEST(CorpusThroughC, RendersTheExpectedTexts) {
    const auto& cases = corpus();
    std::vector<std::string> sources;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_THROW(sources.push_back(CCode(Buffer(c.text.data(), c.text.size(), c.version)).text()));
    }
    LibraryBuilder builder;
    std::vector<std::string> libraries = builder.build(sources);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const CorpusCase& c = cases[i];
        SCOPED_TRACE(c.name);
        Loaded library(libraries[i]);
        auto show = reinterpret_cast<Show>(library.symbol("show_template"));
        ASSERT_NE(show, nullptr);
        auto data = corpusData();
        if (!c.failure) {
            EXPECT_EQ(render(show, *data, c.escaping), c.expected);
            continue;
        }
        try {
            render(show, *data, c.escaping);
            ADD_FAILURE() << "the run must fail";
        } catch (const RunTimeError& error) {
            EXPECT_EQ(error.what(), "RunTimeError: " + cFailure(c.failure));
        }
    }
}

}  // namespace
