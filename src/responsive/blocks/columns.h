#pragma once
// A row of up to twelve columns that stand side by side on wide screens (the built-in
// stylesheets stack them on small ones). Each column is a width in twelfths of the row and
// its own list of elements, rendered as cells of the column's width.
#include <cstdint>
#include <memory>
#include <vector>
#include "responsive/elements/element.h"
#include "responsive/elements/elements.h"

namespace Tavolen::Responsive {

class Column {
public:
    // The context of a column's elements: nested, as wide as the column.
    class ReadOnly : public Context {
    public:
        // size: twelfths of the parent's width; the pixel width is worked out from it
        ReadOnly(std::shared_ptr<Context const> const& parent, std::uint8_t size, JSON::Value const& json);

        bool nested() const override { return true; }
        int width() const override { return width_; }
        Version const& version() const override { return parent_->version(); }

        // (W + 20) / 12 × size − 20 for a parent width W, cut toward zero; never below 0
        static std::int32_t columnWidth(int parent, std::uint8_t size);

        std::shared_ptr<Context const> const& parent() const { return parent_; }
        std::uint8_t size() const { return size_; }
        Background const& background() const { return background_; }
        // the column's own JSON entry
        JSON::Value const& json() const { return json_; }

    private:
        std::shared_ptr<Context const> parent_;
        std::uint8_t size_;
        std::int32_t width_;
        Background background_;
        JSON::Value json_;
    };

    class ColumnGenerator : public Generator {
    public:
        ColumnGenerator(unsigned flags, Column const* column, std::vector<std::shared_ptr<Generator const>>&& children)
            : flags_(flags), column_(column), children_(std::move(children)) {}

        void prepare(MessageParts& mime) const override;
        // the column's table of its size class, its width cell with the children's cells,
        // and the expander for clients that are not Outlook
        void generate(Html::Dom::Element& cell) const override;

    private:
        unsigned flags_;
        Column const* column_;
        std::vector<std::shared_ptr<Generator const>> children_;
    };

    // the elements of "blocks", else "rows" of the entry, in the column's own context; an
    // entry that is no object has none
    explicit Column(std::shared_ptr<ReadOnly const> readOnly);
    Column(std::shared_ptr<ReadOnly const> readOnly, Elements&& children)
        : readOnly_(std::move(readOnly)), children_(std::move(children)) {}
    virtual ~Column() = default;

    // a deep copy of the entry with "blocks" set to the children's JSON (when there are any)
    JSON::Value json() const;
    std::shared_ptr<ColumnGenerator const> prepare(Resources* resources, unsigned flags) const;

    std::shared_ptr<ReadOnly const> const& shared() const { return readOnly_; }
    Elements const& children() const { return children_; }

    // "one column" ... "eleven columns"; 0 and 12 or more: "twelve columns"
    static char const* className(std::uint8_t size);

private:
    std::shared_ptr<ReadOnly const> readOnly_;
    Elements children_;
};

class Columns : public Element {
public:
    using List = std::vector<std::shared_ptr<Column const>>;

    class ColumnsGenerator : public Generator {
    public:
        ColumnsGenerator(unsigned flags, Columns const* columns, std::vector<std::shared_ptr<Column::ColumnGenerator const>>&& list)
            : flags_(flags), columns_(columns), list_(std::move(list)) {}

        void prepare(MessageParts& mime) const override;
        // one tr (with the row's background) holding a "wrapper" cell per column, the last
        // one "wrapper last"; no data-type
        void row(Html::Dom::Element& table) const override;
        // output visibility and display conditions
        bool enabled(unsigned flags) const override;
        // the device class
        void visibility(Html::Dom::Element& element) const override;

    private:
        unsigned flags_;
        Columns const* columns_;
        std::vector<std::shared_ptr<Column::ColumnGenerator const>> list_;
    };

    // "columns": an array of up to twelve column entries (13 or more give no column)
    Columns(std::shared_ptr<Context const> const& context, JSON::Value const& json);
    // the settings of source with other columns, carrying data
    Columns(Columns const& source, List&& columns, Quillet::Data const* data);

    char const* type() const override { return "columns"; }
    // a deep copy with "columns" set to the columns' JSON (when there are columns)
    JSON::Value json() const override;
    Pointer modify(Modifier& modifier) const override;
    // a generator with one column generator per column; a child's error passes through
    std::shared_ptr<Generator const> prepare(Resources* resources, unsigned flags) const override;
    Pointer personalize(Quillet::Data const* data) const override;
    std::size_t images() const override;
    bool compile(bool lenient) const override;

    List const& columns() const { return columns_; }

    static Pointer make(std::shared_ptr<Context const> const& context, JSON::Value const& json);

private:
    List columns_;
};

} // namespace Tavolen::Responsive
