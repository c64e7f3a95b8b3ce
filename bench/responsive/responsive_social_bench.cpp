// Follow and share blocks per recipient: a document of 3 follow and 3 share blocks of 10
// platforms each, personalised and built into a complete message for one recipient after
// another, with the icons fetched and embedded (one part per icon) next to the same
// message that refers to the icons by address, each with and without the CSS inliner. The
// icons come from a stand-in that answers from memory, so the figures are the blocks' and
// the message's own work.
#include <benchmark/benchmark.h>
#include <map>
#include <memory>
#include <string>
#include "base/json/value.h"
#include "responsive/document/document.h"
#include "responsive/elements/generator.h"
#include "responsive/social/platform.h"
#include "responsive/elements/resources.h"

using namespace Tavolen;

namespace {

char const* const names[] = {"twitter", "facebook", "linkedin", "googleplus", "twitter2",
                             "blog", "shop", "forum", "news", "video"};

class Icon : public Responsive::Resource {
public:
    explicit Icon(std::string name) : name_(std::move(name)), data_(std::string("\x89PNG\r\n\x1a\n", 8)) {
        // a typical icon of 2 KB
        for (std::size_t i = 0; data_.size() < 2048; ++i) data_ += char((i * 131 + name_.size()) & 0xff);
    }
    char const* name() const override { return name_.c_str(); }
    char const* data() const override { return data_.data(); }
    char const* type() const override { return "image/png"; }
    std::size_t size() const override { return data_.size(); }

private:
    std::string name_;
    std::string data_;
};

// every icon address answered from memory inside the call
class Icons : public Responsive::Resources {
public:
    void get(char const* url, ResourceCallback const& callback) override {
        auto& icon = icons_[url];
        if (!icon) icon = std::make_shared<Icon>(url);
        callback(icon);
    }

private:
    std::map<std::string, std::shared_ptr<Responsive::Resource const>> icons_;
};

std::string document() {
    std::string follow, share;
    for (char const* name : names) {
        follow += std::string(follow.empty() ? "" : ",") + "\"" + name + "\":\"{$handle}\"";
        share += std::string(share.empty() ? "" : ",") + "\"" + name + "\"";
    }
    std::string blocks;
    for (int i = 0; i < 3; ++i) {
        blocks += std::string(blocks.empty() ? "" : ",") + R"({"type":"follow","label":"Follow {$name}","platforms":{)" +
                  follow + "}}";
        blocks += R"(,{"type":"share","label":"Share","description":"Look, {$name}","platforms":[)" + share +
                  R"(],"link":"https://shop.test/item/{$id}","twitter":{"via":"shop","hashtags":["spring","sale"]}})";
    }
    return R"({"version":28,"subject":"Hello {$name}","content":{"blocks":[)" + blocks + "]}}";
}

void perRecipient(benchmark::State& state, unsigned flags) {
    Responsive::Platform::Hosts hosts;
    hosts.icons = "http://icons.test/";
    Responsive::Platform::Base::configure(hosts);
    Icons icons;
    Responsive::Document source(JSON::Parsed(document()).value());
    long recipient = 0;
    std::size_t bytes = 0;
    int failures = 0;
    for (auto _ : state) {
        ++recipient;
        auto personal = source.personalize(JSON::Parsed(R"({"id":)" + std::to_string(recipient) + R"(,"name":"Reader )" +
                                                        std::to_string(recipient) + R"(","handle":"reader)" +
                                                        std::to_string(recipient) + "\"}")
                                               .value());
        personal->mimeString(&icons, [&](std::string&& text, Responsive::Document::Errors const& errors) {
            bytes += text.size();
            if (!errors.empty() || text.empty()) ++failures;
        }, flags);
    }
    benchmark::DoNotOptimize(bytes);
    if (failures) state.SkipWithError("renderings failed");
    state.counters["bytes"] = benchmark::Counter(double(bytes) / double(state.iterations()));
    state.SetItemsProcessed(state.iterations());
}

// argument 1: the page without the inliner (flag 0x02), which otherwise takes most of the time
void BM_MessageWithEmbeddedIcons(benchmark::State& state) {
    perRecipient(state, Responsive::Flags::trackingImage | (state.range(0) ? Responsive::Flags::noInlining : 0));
}
BENCHMARK(BM_MessageWithEmbeddedIcons)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_MessageWithIconAddresses(benchmark::State& state) {
    perRecipient(state, state.range(0) ? Responsive::Flags::noInlining : 0);
}
BENCHMARK(BM_MessageWithIconAddresses)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
