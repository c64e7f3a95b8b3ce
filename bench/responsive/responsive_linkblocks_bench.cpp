// Per-recipient link rewriting of a document with 50 buttons: every button personalised
// and offered to the recipient's link settings (one personalised parameter), its new
// address read back. Next to it: parsing, changing and printing the same 50 addresses
// with the URL class alone, the floor of any rewriting.
#include <benchmark/benchmark.h>
#include <memory>
#include <string>
#include <vector>
#include "base/json/value.h"
#include "responsive/blocks/buttonblock.h"
#include "responsive/elements/context.h"
#include "responsive/elements/linksettings.h"
#include "responsive/html/url.h"
#include "responsive/elements/variables.h"

using namespace Tavolen;
using namespace Tavolen::Responsive;

namespace {

// A top-level context with version 28, the same version that the link settings below are read
// with.
class TopContext : public Context {
public:
    bool nested() const override { return false; }
    int width() const override { return 580; }
    Responsive::Version const& version() const override { return version_; }

private:
    Responsive::Version version_{28};
};

std::string address(int i) { return "http://shop.example/item/" + std::to_string(i) + "?a=1&b=two+words"; }

std::vector<Element::Pointer> buttons() {
    auto context = std::make_shared<TopContext const>();
    std::vector<Element::Pointer> list;
    for (int i = 0; i < 50; ++i) {
        // The placeholder sits in the link's title and not in its address, so the recipient's name
        // is filled in without altering the url. The address needs no escaping, as it holds no
        // quotes or backslashes.
        std::string entry = R"({"type":"button","label":"Item )" + std::to_string(i) + R"(","link":{"url":")" + address(i) +
                            R"(","title":"For {$name}"}})";
        list.push_back(Element::create(context, JSON::Parsed(entry.c_str()).value()));
    }
    return list;
}

void BM_ButtonDocumentRewrite(benchmark::State& state) {
    auto const list = buttons();
    // The settings are read once and still contain {$id}; the loop derives a personal set from
    // them for each recipient.
    LinkSettings settings(Version(28), JSON::Parsed(R"([{"params":{"rid":"{$id}"}}])").value());
    int recipient = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        JSON::Value values(fjson_type_object);
        values.set("id", JSON::Value(++recipient));
        values.set("name", JSON::Value("Ann"));
        Variables data(values);
        // Personalising the settings happens once per recipient and is then used for all fifty
        // buttons.
        LinkSettings personal(settings, &data);
        for (auto const& button : list) {
            // The button is personalised first and modified second, so the settings see the
            // recipient's own version. The shared button in the list is const here and stays as it
            // was for the next recipient.
            Element::Pointer mine = button->personalize(&data);
            Element::Pointer changed = mine->modify(personal);
            // modify() may return null, in which case the personalised button itself is read. The
            // cast to a reference would throw std::bad_cast if the element were not a button.
            auto const& result = dynamic_cast<ButtonBlock const&>(changed ? *changed : *mine);
            // The pointer is used only within this pass, while mine and changed still keep their
            // elements alive.
            char const* href = result.link().attribute("href");
            bytes += std::char_traits<char>::length(href);
            benchmark::DoNotOptimize(href);
        }
    }
    // This is the sum over fifty addresses for one recipient, not the length of a single address.
    state.counters["href_bytes"] = double(bytes) / double(state.iterations() ? state.iterations() : 1);
    state.SetItemsProcessed(std::int64_t(state.iterations()) * 50);
}

void BM_BareUrlRewrite(benchmark::State& state) {
    std::vector<std::string> addresses;
    for (int i = 0; i < 50; ++i) addresses.push_back(address(i));
    int recipient = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string id = std::to_string(++recipient);
        for (auto const& text : addresses) {
            // The address is parsed from the original text each time, so parameters of earlier
            // recipients cannot pile up.
            Html::Url url(text);
            // Removing before adding leaves a single rid even if an address already had one. The
            // addresses used here have none.
            url.vars.remove("rid");
            url.vars.add(std::string("rid"), id);
            std::string out = url.str();
            bytes += out.size();
            benchmark::DoNotOptimize(out);
        }
    }
    state.counters["href_bytes"] = double(bytes) / double(state.iterations() ? state.iterations() : 1);
    state.SetItemsProcessed(std::int64_t(state.iterations()) * 50);
}

BENCHMARK(BM_ButtonDocumentRewrite);
BENCHMARK(BM_BareUrlRewrite);

} // namespace

BENCHMARK_MAIN();
