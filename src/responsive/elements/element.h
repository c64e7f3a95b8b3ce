#pragma once
// The elements of a responsive document's block list: the base every element shares, the
// factory that makes an element of the class its "type" names, the visibility rules, the
// block bases with their margin, padding and container settings, and the generator that
// writes every block as the same nest of tables.
//
// Elements are immutable once built and held as shared pointers to const. Every class
// level keeps what it parsed in a ReadOnly object that personalised and modified copies
// share; a copy differs only in its data pointer or in what a modifier replaced.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include "base/json/value.h"
#include "responsive/elements/context.h"
#include "responsive/elements/generator.h"
#include "responsive/elements/styling.h"
#include "responsive/elements/variables.h"

namespace Quillet {
class Data;
}

namespace Tavolen::Responsive {

class Resources;
class Modifier;
class ImageModifier;
class LinkModifier;

// One display condition, matched against the template data of a personalised element
// (null when the element was not personalised).
class ConditionBase {
public:
    virtual ~ConditionBase() = default;
    virtual bool match(Quillet::Data const* data) const = 0;
    // a group for an object with "statements", otherwise one statement; never empty
    static std::shared_ptr<ConditionBase const> create(Version const& version, JSON::Value const& json);
};

// An AND (or OR) group of conditions; an empty group always matches.
class Conditions : public ConditionBase {
public:
    Conditions() = default;
    // "operator" "or" in any case makes an OR group; a "statements" value that is no
    // array leaves the group empty
    Conditions(Version const& version, JSON::Value const& json);
    bool match(Quillet::Data const* data) const override;

    bool any = false;
    std::vector<std::shared_ptr<ConditionBase const>> list;
};

// One statement: a personalised field compared with a fixed value.
class Condition : public ConditionBase {
public:
    enum Operator : std::uint8_t { equal = 0, different = 1, greater = 2, greaterEqual = 3, less = 4, lessEqual = 5 };

    Condition(Version const& version, JSON::Value const& json);
    // Numbers compare when the field reads as a 64-bit integer (automatic base, trailing
    // text ignored); otherwise only == and != hold, comparing the texts.
    bool match(Quillet::Data const* data) const override;

    // the operator of a text (any case); unknown, missing or not a text: equality
    static Operator parseOperator(JSON::Value const& json);
    // the value as a number: integers as they are, floats truncated, booleans 0 or 1,
    // texts by their leading decimal digits as a 32-bit number; every reading saturates
    static std::int64_t parseNumber(JSON::Value const& json);

    Operator op() const { return op_; }
    std::string const& value() const { return value_; }
    std::int64_t number() const { return number_; }

private:
    Operator op_;
    Template field_;
    std::string value_;
    std::int64_t number_;
};

// Where and when an element is shown: output (0 always, 1 mail only, 2 web only), device
// (0 every device, 1 desktop, 2 mobile) and the display conditions.
class Visibility {
public:
    Visibility() = default;
    // from an element's "visibility" value
    Visibility(JSON::Value const& visibility, Version const& version);
    virtual ~Visibility() = default;

    // whether the element takes part in a rendering with these flags and data
    bool enabled(unsigned flags, Quillet::Data const* data) const;
    // the device class: "hide-for-small", "show-for-small" (with " hide-from-gmail" in a
    // column), or null
    char const* classname(Context const& context) const;

    std::uint8_t output = 0;
    std::uint8_t device = 0;
    Conditions conditions;
};

class Element : public std::enable_shared_from_this<Element> {
public:
    using Pointer = std::shared_ptr<Element const>;
    using ExpandCallback = std::function<void(Pointer&&)>;

    class ReadOnly {
    public:
        ReadOnly(std::shared_ptr<Context const> const& context, JSON::Value const& json);
        virtual ~ReadOnly() = default;

        std::shared_ptr<Context const> context;
        Background background;
        JSON::Value json;
        Visibility visibility;
    };

    // The element of the class that "type" names, never empty: a missing, non-text or
    // unknown type gives a Dummy.
    static Pointer create(std::shared_ptr<Context const> const& context, JSON::Value const& json);
    // the key the factory looks up: the "type" text ("html" for "text" up to version
    // 14); nothing for a missing or null type
    static std::optional<std::string> factoryKey(Context const& context, JSON::Value const& json);

    Element(std::shared_ptr<Context const> const& context, JSON::Value const& json);
    Element& operator=(Element const&) = delete;
    virtual ~Element() = default;

    // the JSON as the document gave it
    virtual JSON::Value json() const { return readOnly_->json; }
    virtual char const* type() const = 0;
    // empty answers: nothing changed
    virtual Pointer modifyImage(ImageModifier&) const { return {}; }
    virtual Pointer modifyLink(LinkModifier&) const { return {}; }
    // block, image and link modifiers in that order, each on the result of the last
    virtual Pointer modify(Modifier& modifier) const;
    // the generator of one rendering; empty: nothing to render
    virtual std::shared_ptr<Generator const> prepare(Resources* resources, unsigned flags) const = 0;
    // hands the element itself on
    virtual void expand(Resources* resources, ExpandCallback const& callback) const;
    // a copy that runs its templates on the data (not owned: the caller keeps it alive)
    virtual Pointer personalize(Quillet::Data const* data) const = 0;
    // the number of images the element adds to the document
    virtual std::size_t images() const { return 0; }
    // compiles the element's templates; false when one fails in lenient mode
    virtual bool compile(bool) const { return true; }

    ReadOnly const& shared() const { return *readOnly_; }
    Context const& context() const { return *readOnly_->context; }
    Version const& version() const { return readOnly_->context->version(); }
    Visibility const& visibility() const { return readOnly_->visibility; }
    Quillet::Data const* data() const { return data_; }

protected:
    // a copy that shares the parsed part and carries other data
    Element(Element const& source, Quillet::Data const* data);

private:
    std::shared_ptr<ReadOnly const> readOnly_;
    Quillet::Data const* data_ = nullptr;
};

// Four sides in pixels, each 0 or more.
class Paddings {
public:
    Paddings() = default;
    // an integer for all four sides, or an object with "left", "right", "top", "bottom"
    explicit Paddings(JSON::Value const& json);
    virtual ~Paddings() = default;
    // "padding-left", "padding-right", "padding-top", "padding-bottom", all four
    void css(Html::Dom::Element& element) const;

    std::int32_t left = 0;
    std::int32_t right = 0;
    std::int32_t top = 0;
    std::int32_t bottom = 0;
};

class Block : public Element {
public:
    class ReadOnly {
    public:
        ReadOnly(Context const& context, JSON::Value const& json);
        virtual ~ReadOnly() = default;

        AdvancedProperties container;
        Paddings margin;
        Paddings padding;
    };

    Block(std::shared_ptr<Context const> const& context, JSON::Value const& json);
    ReadOnly const& settings() const { return *block_; }

protected:
    Block(Block const& source, Quillet::Data const* data) : Element(source, data), block_(source.block_) {}

private:
    std::shared_ptr<ReadOnly const> block_;
};

// Writes a block as the nest of tables every block shares; block classes add their
// content in generate.
class BlockGenerator : public Generator {
public:
    BlockGenerator(unsigned flags, Block const* element) : flags_(flags), element_(element) {}

    void row(Html::Dom::Element& table) const override;
    void container(Html::Dom::Element& cell) const override;
    void margin(Html::Dom::Element& cell) const override;
    bool enabled(unsigned flags) const override;
    void visibility(Html::Dom::Element& element) const override;

    unsigned flags() const { return flags_; }
    Block const* element() const { return element_; }
    // the content width at the top level: the context's width minus the margins, never
    // below 0
    std::uint32_t width() const;

private:
    unsigned flags_;
    Block const* element_;
};

// A block whose content does not depend on fetched resources: it writes its content
// itself (generate) and keeps its generators.
class IndependentBlock : public Block {
public:
    class IndependentGenerator : public BlockGenerator {
    public:
        IndependentGenerator(unsigned flags, IndependentBlock const* block) : BlockGenerator(flags, block), block_(block) {}
        void generate(Html::Dom::Element& cell) const override { block_->generate(cell); }

    private:
        IndependentBlock const* block_;
    };

    using Block::Block;
    // one generator per flags value, made at the first call with those flags
    std::shared_ptr<Generator const> prepare(Resources* resources, unsigned flags) const override;
    // writes the block's content into its content cell
    virtual void generate(Html::Dom::Element& cell) const = 0;

protected:
    // a copy starts without generators: theirs belong to the source
    IndependentBlock(IndependentBlock const& source, Quillet::Data const* data) : Block(source, data) {}

private:
    mutable std::map<unsigned, std::shared_ptr<IndependentGenerator const>> generators_;
};

// What an entry of an unknown type becomes: it keeps its JSON and renders nothing.
class Dummy : public Element {
public:
    using Element::Element;
    Dummy(Dummy const& source, Quillet::Data const* data) : Element(source, data) {}
    char const* type() const override { return "dummy"; }
    std::shared_ptr<Generator const> prepare(Resources*, unsigned) const override { return {}; }
    Pointer personalize(Quillet::Data const* data) const override;
};

} // namespace Tavolen::Responsive
