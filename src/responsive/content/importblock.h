#pragma once
// The import block: a list of blocks fetched as JSON from its (personalisable) address,
// made into a container personalised with the import's data. Expansion replaces the
// import by that container; an import that reaches a rendering unexpanded fetches then.
// Imports inside imported lists are followed to a depth of five.
#include <memory>
#include <string>
#include "responsive/content/containerloader.h"
#include "responsive/elements/element.h"
#include "responsive/elements/variables.h"

namespace Tavolen::Responsive {

class ImportBlock : public Element {
public:
    // how many imports may stand inside each other
    static constexpr unsigned maxDepth = 5;

    class ReadOnly {
    public:
        ReadOnly(Version const& version, JSON::Value const& json);
        virtual ~ReadOnly() = default;

        // "url" when the member exists (whatever its type), else "source"
        Template url;
    };

    class ImportGenerator : public ContainerLoader {
    public:
        using ContainerLoader::ContainerLoader;
        // Personalises the address (strictly unless lenient) and asks the resources for
        // it; the answer may come before this returns. Throws "Import: nesting too deep"
        // for an import inside five others. The callback throws "Import: Unable to
        // retrieve json <address>" or "Import: Failed to parse the incoming json".
        void start(std::shared_ptr<ImportBlock const> const& block, Resources* resources);
        // what the imported blocks fetch through
        Resources* nested() const { return nested_.get(); }

    private:
        // the resources of the imported blocks (they know their depth)
        std::shared_ptr<Resources> nested_;
    };

    ImportBlock(std::shared_ptr<Context const> const& context, JSON::Value const& json);
    ImportBlock(ImportBlock const& source, Quillet::Data const* data) : Element(source, data), import_(source.import_) {}

    char const* type() const override { return "import"; }
    // the generator also when the import's own visibility would hide it: the imported
    // blocks decide for themselves
    std::shared_ptr<Generator const> prepare(Resources* resources, unsigned flags) const override;
    // The imported container, expanded in turn; the import itself when it has no data
    // and its address needs data (or does not compile). A failed fetch never answers.
    void expand(Resources* resources, ExpandCallback const& callback) const override;
    Pointer personalize(Quillet::Data const* data) const override;
    bool compile(bool lenient) const override { return import_->url.compile(lenient); }

    ReadOnly const& imported() const { return *import_; }

    static Pointer make(std::shared_ptr<Context const> const& context, JSON::Value const& json);

private:
    std::shared_ptr<ReadOnly const> import_;
};

} // namespace Tavolen::Responsive
