#include "responsive/document/stylesheets.h"
#include <cctype>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace Tavolen::Responsive {

namespace {

char const* const numbers[] = {"one", "two", "three", "four", "five", "six",
                               "seven", "eight", "nine", "ten", "eleven", "twelve"};

// Writes rules in the pretty form: one selector per line, one declaration per line.
class Writer {
public:
    explicit Writer(std::string indent = "") : indent_(std::move(indent)) {}

    void comment(std::string const& text) { out_ += indent_ + "/* " + text + " */\n"; }
    void blank() { out_ += "\n"; }
    void rule(std::vector<std::string> const& selectors, std::vector<std::string> const& declarations) {
        for (std::size_t i = 0; i < selectors.size(); ++i)
            out_ += indent_ + selectors[i] + (i + 1 < selectors.size() ? ",\n" : " {\n");
        for (auto const& declaration : declarations) out_ += indent_ + "  " + declaration + ";\n";
        out_ += indent_ + "}\n";
    }
    void raw(std::string const& text) { out_ += text; }
    std::string const& str() const { return out_; }

private:
    std::string indent_;
    std::string out_;
};

// n/12 as a percentage with six decimals, cut
std::string twelfth(int n) {
    long millionths = static_cast<long>(n) * 100000000L / 12;  // percent * 10^6
    long whole = millionths / 1000000, fraction = millionths % 1000000;
    if (fraction == 0) return std::to_string(whole) + "%";
    std::string digits = std::to_string(fraction);
    digits.insert(0, 6 - digits.size(), '0');
    return std::to_string(whole) + "." + digits + "%";
}

std::string important(std::string const& declaration, bool flag) { return flag ? declaration + " !important" : declaration; }

// The media-query rules for small screens. `body` is the prefix of every selector
// ("table.body" or, in the older texts, table[class="body"]); `all` adds !important.
void smallScreen(Writer& w, int record) {
    std::string const body = record <= 19 ? "table[class=\"body\"]" : "table.body";
    auto imp = [](std::string const& d) { return d + " !important"; };
    if (record == 28) w.rule({body + " img"}, {"width: 100%"});
    w.rule({body + " center"}, {imp("min-width: 0")});
    w.rule({body + " .container"}, {imp("width: 95%")});
    w.rule({body + " .row"}, {imp("width: 100%"), imp("display: block")});
    w.rule({body + " .wrapper"}, {imp("display: block"), imp("padding-right: 0")});
    std::vector<std::string> columns = {"table-layout: fixed !important", "float: none !important",
                                        "width: 100% !important", "padding-right: 0px !important",
                                        "padding-left: 0px !important"};
    if (record <= 19) columns.push_back("display: block !important");
    w.rule({body + " .columns", body + " .column"}, columns);
    w.rule({body + " .wrapper.first .columns", body + " .wrapper.first .column"}, {imp("display: table")});
    w.rule({body + " table.columns td", body + " table.column td"}, {imp("width: 100%")});
    if (record >= 26) w.rule({body + " table.socialmedia td"}, {imp("width: auto")});
    for (int n = 1; n <= 12; ++n) {
        std::string name = numbers[n - 1];
        w.rule({body + " .columns td." + name, body + " .column td." + name}, {imp("width: " + twelfth(n))});
    }
    std::vector<std::string> offsets;
    for (int n = 1; n <= 11; ++n) offsets.push_back(body + " td.offset-by-" + numbers[n - 1]);
    w.rule(offsets, {imp("padding-left: 0")});
    w.rule({body + " table.columns td.expander"}, {imp("width: 1px")});
    w.rule({body + " .right-text-pad", body + " .text-pad-right"}, {imp("padding-left: 10px")});
    w.rule({body + " .left-text-pad", body + " .text-pad-left"}, {imp("padding-right: 10px")});
    if (record == 17) {
        w.rule({body + " .hide-for-small", body + " .show-for-desktop"}, {imp("display: none")});
        w.rule({body + " .show-for-small", body + " .hide-for-desktop"}, {imp("display: inherit")});
        return;
    }
    bool full = record >= 26;
    std::vector<std::string> show = {imp("display: table"), imp("max-height: none"), imp("line-height: normal"),
                                     imp("float: none"), imp("width: 100%")};
    if (full) {
        show.push_back(imp("height: auto"));
        show.push_back(imp("visibility: visible"));
    }
    w.rule({body + " .show-for-small", body + " .show-for-small img"}, show);
    std::vector<std::string> hide = {imp("display: none"), imp("max-height: 0"), imp("font-size: 0"),
                                     imp("line-height: 0"), imp("overflow: hidden"), "float: left",
                                     "mso-hide: all", "width: 0"};
    if (full) {
        hide.push_back("height: 0");
        hide.push_back("visibility: hidden");
    }
    w.rule({body + " .hide-for-small", body + " .hide-for-small img", body + " .show-for-desktop",
            body + " .show-for-desktop img"},
           hide);
    if (full) w.rule({"table.fluid-separator"}, {"width: 100%"});
}

} // namespace

std::string Stylesheet::mediaText(int record) {
    if (record < 26) return std::string();
    Writer w("  ");
    smallScreen(w, record);
    std::string out;
    out += "/* Small screens */\n";
    out += "@media only screen and (max-width: 600px) {\n";
    out += w.str();
    out += "}\n";
    return out;
}

std::string Stylesheet::styleText(int record) {
    Writer w;
    bool const v17 = record == 17, v18 = record == 18, v19 = record == 19;
    bool const old = record <= 19;
    if (!v17) {
        int first = record == 26 ? 20 : record;
        w.comment("Responsive e-mail layout, for documents of format version " + std::to_string(first) +
                  (record == 28 ? " and later" : record == 26 ? " to 26" : ""));
        w.blank();
    }

    w.comment("Client resets");
    w.rule({"#outlook a"}, {"padding: 0"});
    w.rule({"body"}, {"width: 100% !important", "min-width: 100%", "-webkit-text-size-adjust: 100%",
                      "-ms-text-size-adjust: 100%", "margin: 0", "padding: 0"});
    w.rule({".ExternalClass"}, {"width: 100%"});
    w.rule({".ExternalClass", ".ExternalClass p", ".ExternalClass span", ".ExternalClass font", ".ExternalClass td",
            ".ExternalClass div"},
           {"line-height: 100%"});
    w.rule({"#backgroundTable"}, {"margin: 0", "padding: 0", "width: 100% !important", "line-height: 100% !important"});
    std::vector<std::string> img = {"outline: none", "text-decoration: none", "-ms-interpolation-mode: bicubic"};
    if (record <= 26) img.push_back("width: auto");
    if (record >= 18 && record <= 26) img.push_back("height: auto");
    img.insert(img.end(), {"max-width: 100%", "clear: both", "display: block"});
    w.rule({"img"}, img);
    w.rule({"p"}, {v17 ? "margin: 0 0 0 10px" : "margin-bottom: 15px"});
    w.rule({"center"}, {"width: 100%"});
    w.rule({"a img"}, {"border: none"});
    w.rule({"table"}, {"border-spacing: 0", "border-collapse: collapse"});
    w.rule({"td"}, {"-webkit-hyphens: auto", "-moz-hyphens: auto", "hyphens: auto", "border-collapse: collapse !important"});
    w.rule({"table", "tr", "td"}, {"padding: 0", "vertical-align: top"});
    w.rule({"hr"}, {"color: #d9d9d9", "background-color: #d9d9d9", "height: 1px", "border: none"});
    w.blank();

    w.comment("Responsive grid");
    w.rule({"table.body"}, {"height: 100%", "width: 100%"});
    w.rule({"table.container"}, {"width: 580px", "margin: 0 auto", "text-align: inherit"});
    w.rule({"table.row"}, {"padding: 0px", "width: 100%", "position: relative"});
    w.rule({"table.container table.row"}, {"display: block"});
    w.rule({"td.wrapper"}, {v19 ? "padding: 0px" : "padding: 0px 20px 0px 0px", "position: relative"});
    w.rule({"table.columns", "table.column"}, {"margin: 0 auto"});
    w.rule({"table.columns td", "table.column td"}, {"padding: 0px"});
    w.rule({"table.columns td.sub-columns", "table.column td.sub-columns", "table.columns td.sub-column",
            "table.column td.sub-column"},
           {"padding-right: 10px"});
    w.rule({"td.sub-column", "td.sub-columns"}, {"min-width: 0px"});
    w.rule({"table.row td.last", "table.container td.last"}, {"padding-right: 0px"});
    for (int n = 1; n <= 12; ++n)
        w.rule({std::string("table.") + numbers[n - 1]}, {"width: " + std::to_string(30 + 50 * (n - 1)) + "px"});
    for (int n = 1; n <= 12; ++n)
        w.rule({std::string("table.") + numbers[n - 1] + " center"},
               {"min-width: " + std::to_string(30 + 50 * (n - 1)) + "px"});
    for (int n = 1; n <= 12; ++n)
        w.rule({std::string("table.") + numbers[n - 1] + " .panel center"},
               {"min-width: " + std::to_string(10 + 50 * (n - 1)) + "px"});
    for (int n = 1; n <= 12; ++n) {
        std::string name = numbers[n - 1];
        w.rule({".body .columns td." + name, ".body .column td." + name}, {"width: " + twelfth(n)});
    }
    for (int n = 1; n <= 11; ++n)
        w.rule({std::string("td.offset-by-") + numbers[n - 1]}, {"padding-left: " + std::to_string(50 * n) + "px"});
    w.rule({"td.expander"}, {"visibility: hidden", "width: 0px", "padding: 0 !important"});
    w.rule({"table.columns .text-pad", "table.column .text-pad"}, {"padding-left: 10px", "padding-right: 10px"});
    w.rule({"table.columns .left-text-pad", "table.columns .text-pad-left", "table.column .left-text-pad",
            "table.column .text-pad-left"},
           {"padding-left: 10px"});
    w.rule({"table.columns .right-text-pad", "table.columns .text-pad-right", "table.column .right-text-pad",
            "table.column .text-pad-right"},
           {"padding-right: 10px"});
    w.blank();

    w.comment("Block grid");
    w.rule({".block-grid"}, {"width: 100%", "max-width: 580px"});
    w.rule({".block-grid td"}, {"display: inline-block", "padding: 10px"});
    int const upWidths[] = {270, 173, 125, 96, 76, 62, 52};
    for (int n = 2; n <= 8; ++n)
        w.rule({std::string(".") + numbers[n - 1] + "-up td"}, {"width: " + std::to_string(upWidths[n - 2]) + "px"});
    w.blank();

    w.comment("Alignment and visibility");
    if (v17) {
        for (int n = 1; n <= 6; ++n) w.rule({"h" + std::to_string(n) + ".center"}, {"text-align: center"});
        w.rule({"span.center"}, {"display: block", "width: 100%", "text-align: center"});
        w.rule({"img.center"}, {"margin: 0 auto", "float: none"});
        w.rule({".show-for-small", ".hide-for-desktop"}, {"display: none"});
    } else {
        std::vector<std::string> hidden = {"display: none", "max-height: 0", "line-height: 0", "font-size: 0",
                                           "mso-hide: all", "overflow: hidden"};
        if (!old) hidden.insert(hidden.end(), {"width: 0", "height: 0", "visibility: hidden"});
        w.rule({".show-for-small", ".show-for-small img", ".show-for-small.hide-from-gmail"}, hidden);
        w.rule({".show-for-small.hide-from-gmail"}, {"float: left"});
    }
    w.blank();

    w.comment("Typography");
    std::vector<std::string> text = {"body", "table.body", "h1", "h2", "h3", "h4", "h5", "h6", "p", "td"};
    if (v17) {
        w.rule(text, {"color: #222222", "font-family: \"Helvetica\", \"Arial\", sans-serif", "font-weight: normal",
                      "padding: 0", "margin: 0", "line-height: 1.3"});
        w.rule({"h1", "h2", "h3", "h4", "h5", "h6"}, {"word-break: break-all"});
    } else {
        w.rule(text, {"padding: 0", "margin: 0"});
    }
    int const headings[] = {40, 36, 32, 28, 24, 20};
    for (int n = 1; n <= 6; ++n) w.rule({"h" + std::to_string(n)}, {"font-size: " + std::to_string(headings[n - 1]) + "px"});
    if (v17) {
        w.rule({"body", "table.body", "p", "td"}, {"font-size: 14px", "line-height: 19px"});
        w.rule({"p.lead", "p.lede", "p.leed"}, {"font-size: 18px", "line-height: 21px"});
        w.rule({"p"}, {"margin-bottom: 10px"});
        w.rule({"small"}, {"font-size: 10px"});
    } else {
        w.rule({"small"}, {"font-size: smaller"});
    }
    w.rule({"a"}, {"color: #2ba6cb", "text-decoration: none"});
    std::vector<std::string> links, active, visited;
    for (int n = 1; n <= 6; ++n) {
        std::string h = "h" + std::to_string(n) + " a";
        links.push_back(h);
        active.push_back(h + ":active");
        visited.push_back(h + ":visited");
    }
    w.rule(links, {"color: #2ba6cb"});
    w.rule(active, {important("color: #2ba6cb", v17)});
    w.rule(visited, {important("color: #2ba6cb", v17)});
    w.blank();

    w.comment("Panels");
    w.rule({".panel"}, {"background: #f2f2f2", "border: 1px solid #d9d9d9", "padding: 10px !important"});
    w.rule({".sub-grid table"}, {"width: 100%"});
    w.rule({".sub-grid td.sub-columns"}, {"padding-bottom: 0"});
    w.blank();

    w.comment("Buttons");
    if (v17 || v18) {
        char const* const kinds[] = {"button", "tiny-button", "small-button", "medium-button", "large-button"};
        std::vector<std::string> tables, cells, anchors;
        for (char const* kind : kinds) {
            tables.push_back(std::string("table.") + kind);
            cells.push_back(std::string("table.") + kind + " td");
            anchors.push_back(std::string("table.") + kind + " td a");
        }
        w.rule(tables, {"width: 100%", "overflow: hidden", "border-collapse: separate !important"});
        std::vector<std::string> cell = {"display: table-cell"};
        if (v17) cell.push_back("width: auto !important");
        cell.insert(cell.end(), {"text-align: center", "padding: 8px 0"});
        w.rule(cells, cell);
        std::vector<std::string> anchor = {"display: block"};
        if (v17) anchor.insert(anchor.end(), {"font-weight: bold", "font-family: Helvetica, Arial, sans-serif",
                                              "font-size: 16px"});
        w.rule(anchors, anchor);
        w.rule({"table.button td a"}, {"text-decoration: none", "display: inline-block", "width: 100%"});
        char const* const paddings[] = {"5px 0 4px", "8px 0 7px", "12px 0 10px", "21px 0 18px"};
        char const* const sizes17[] = {"12px", "16px", "20px", "24px"};
        char const* const sizes18[] = {"60%", "80%", "100%", "120%"};
        for (int k = 0; k < 4; ++k) {
            std::string kind = std::string("table.") + kinds[k + 1];
            w.rule({kind + " td"}, {std::string("padding: ") + paddings[k]});
            std::vector<std::string> size = {std::string("font-size: ") + (v17 ? sizes17[k] : sizes18[k])};
            if (k == 0) size.push_back("font-weight: normal");
            w.rule({kind + " td a"}, size);
        }
    } else {
        w.rule({"table.button"}, {"width: 100%", "overflow: hidden", "border-collapse: separate !important"});
        w.rule({"table.button td"}, {"display: table-cell", "text-align: center"});
        w.rule({"table.button td a"}, {"display: block"});
        w.rule({"table.button td a"}, {"text-decoration: none", "display: inline-block", "width: 100%"});
    }
    w.rule({"table.radius td"}, {"-webkit-border-radius: 3px", "-moz-border-radius: 3px", "border-radius: 3px"});
    w.rule({"table.round td"}, {"-webkit-border-radius: 500px", "-moz-border-radius: 500px", "border-radius: 500px"});
    w.blank();

    w.comment("Outlook");
    w.rule({"body.outlook p"}, {"display: inline !important"});
    if (!old) {
        w.rule({".separator"}, {"line-height: 0", "font-size: 0"});
        w.rule({".show-for-small table[class=\"fluid-separator\"]", ".show-for-small *"}, {"mso-hide: all"});
    }

    if (old) {
        Writer media("  ");
        smallScreen(media, record);
        w.blank();
        w.comment("Small screens");
        w.raw("@media only screen and (max-width: 600px) {\n" + media.str() + "}\n");
    }
    return w.str();
}

// --- minifying

namespace {

bool tight(char c) { return std::strchr("{};:,>!()", c) != nullptr; }

bool isWordChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || c == '%' || c == '#';
}

// Replaces every whole word `from` by `to`: not glued to letters, digits, ".", "-" or
// "#" on either side; with `before`, the character in front must be one of those.
std::string replaceWord(std::string const& text, std::string const& from, std::string const& to,
                        char const* before = nullptr) {
    std::string out;
    std::size_t pos = 0;
    while (true) {
        std::size_t found = text.find(from, pos);
        if (found == std::string::npos) break;
        bool startOk = before ? (found > 0 && std::strchr(before, text[found - 1]))
                              : (found == 0 || !isWordChar(text[found - 1]) || from[0] == '#');
        std::size_t end = found + from.size();
        bool endOk = end >= text.size() || !isWordChar(text[end]);
        out.append(text, pos, found - pos);
        out += (startOk && endOk) ? to : from;
        pos = end;
    }
    out.append(text, pos, std::string::npos);
    return out;
}

} // namespace

std::string Stylesheet::minify(std::string const& css) {
    // comments out, blanks collapsed, no blank next to punctuation
    std::string out;
    out.reserve(css.size());
    bool pendingBlank = false;
    char quote = 0;
    for (std::size_t i = 0; i < css.size(); ++i) {
        char c = css[i];
        if (quote) {
            out.push_back(c);
            if (c == quote) quote = 0;
            continue;
        }
        if (c == '/' && i + 1 < css.size() && css[i + 1] == '*') {
            std::size_t end = css.find("*/", i + 2);
            i = end == std::string::npos ? css.size() : end + 1;
            pendingBlank = true;
            continue;
        }
        if (std::isspace(static_cast<unsigned char>(c))) {
            pendingBlank = true;
            continue;
        }
        if (pendingBlank && !out.empty() && !tight(out.back()) && !tight(c)) out.push_back(' ');
        // "(" keeps a blank before it in media queries ("and (max-width...)")
        if (pendingBlank && c == '(' && !out.empty() && std::isalpha(static_cast<unsigned char>(out.back())))
            out.push_back(' ');
        pendingBlank = false;
        if (c == '"' || c == '\'') quote = c;
        // no ";" before "}"
        if (c == '}' && !out.empty() && out.back() == ';') out.pop_back();
        out.push_back(c);
    }
    // empty rules
    std::string dropped;
    dropped.reserve(out.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (out[i] == '}' && !dropped.empty() && dropped.back() == '{') {
            std::size_t start = dropped.find_last_of("{}", dropped.size() - 2);
            dropped.resize(start == std::string::npos ? 0 : start + 1);
            continue;
        }
        dropped.push_back(out[i]);
    }
    std::string result = replaceWord(dropped, "0px", "0");
    result = replaceWord(result, "#222222", "#222");
    for (char const* property : {"outline:none", "border:none"}) {
        std::string from = property, to = from.substr(0, from.find(':')) + ":0";
        result = replaceWord(result, from, to, "{;");
    }
    return result;
}

// --- records

void Stylesheet::Version::Helper::embed(Html::Dom::Element& parent, bool pretty) const {
    std::string const& text = pretty ? pretty_ : minified_;
    Html::Dom::Element style = parent.append("style", text.c_str());
    style.attribute("rel", "stylesheet");
    style.attribute("type", "text/css");
}

Stylesheet::Version::Version(int record) : record_(record), parsed_(std::make_unique<Parsed>()) {
    std::string style = styleText(record);
    std::string media = mediaText(record);
    std::string styleMin = minify(style);
    std::string mediaMin = minify(media);
    complete_ = Helper(media + style, mediaMin + styleMin);
    media_ = Helper(media, mediaMin);
    parsed_->append(styleMin);
}

Stylesheet::Stylesheet() {
    int const records[count] = {17, 18, 19, 26, 27, 28};
    for (std::size_t i = 0; i < count; ++i) records_[i] = std::make_unique<Version>(records[i]);
}

Stylesheet const& Stylesheet::instance() {
    // built once under the guarantee for function-local statics; a constructor that
    // throws leaves it unbuilt, so the next call tries again
    static Stylesheet const stylesheet;
    return stylesheet;
}

std::size_t Stylesheet::index(std::uint64_t version) {
    if (version < 18) return 0;
    if (version == 18) return 1;
    if (version == 19) return 2;
    if (version <= 26) return 3;
    if (version == 27) return 4;
    return 5;
}

} // namespace Tavolen::Responsive
