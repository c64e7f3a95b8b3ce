#pragma once
// The built-in responsive stylesheets: one record per range of document versions, each
// with its text for the head of the page (pretty and minified) and the parsed rules the
// inliner writes into the elements. Built once, on first use, and only read afterwards.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include "responsive/html/dom.h"
#include "responsive/html/stylesheet.h"

namespace Tavolen::Responsive {

class Stylesheet {
public:
    using Parsed = CSS::Stylesheet<Html::Dom::Document, Html::Dom::Node>;

    class Version {
    public:
        // one CSS text in two variants
        class Helper {
        public:
            Helper() = default;
            Helper(std::string pretty, std::string minified)
                : pretty_(std::move(pretty)), minified_(std::move(minified)) {}
            virtual ~Helper() = default;

            // a style element (rel="stylesheet", type="text/css") holding the pretty or
            // the minified text, appended as the parent's last child
            void embed(Html::Dom::Element& parent, bool pretty) const;
            std::string const& pretty() const { return pretty_; }
            std::string const& minified() const { return minified_; }

        private:
            std::string pretty_;
            std::string minified_;
        };

        explicit Version(int record);
        Version(Version const&) = delete;
        Version& operator=(Version const&) = delete;
        virtual ~Version() = default;

        // the whole stylesheet (media queries first where they are separate)
        Helper const& complete() const { return complete_; }
        // the media queries alone; empty for the records whose style holds its own
        Helper const& mediaQueries() const { return media_; }
        // the minified style without separate media queries, for the inliner
        Parsed const& parsed() const { return *parsed_; }
        int record() const { return record_; }

    private:
        int record_;
        Helper complete_;
        Helper media_;
        std::unique_ptr<Parsed> parsed_;
    };

    static constexpr std::size_t count = 6;

    // the one instance; a construction that throws is tried again at the next call
    static Stylesheet const& instance();
    // the record of a document version: 17, 18, 19, 26 (20 to 26), 27, current (28 on)
    static std::size_t index(std::uint64_t version);

    Version const& record(std::size_t index) const { return *records_[index]; }
    Version const& forVersion(std::uint64_t version) const { return record(index(version)); }

    virtual ~Stylesheet() = default;

    // the texts of a record (17, 18, 19, 26, 27 or 28 for current), pretty-printed
    static std::string styleText(int record);
    static std::string mediaText(int record);
    // comments, indentation and optional blanks removed, empty rules dropped, "0px" as
    // "0", "none" as "0" for outline and border, "#222222" as "#222"
    static std::string minify(std::string const& css);

private:
    Stylesheet();
    std::unique_ptr<Version> records_[count];
};

} // namespace Tavolen::Responsive
