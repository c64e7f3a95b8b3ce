#pragma once
// Rendering documents in tests: files from a stand-in answered inside the call, the page or
// message with the rendering's errors, and the page read back with libxml2's XPath.
#include <gtest/gtest.h>
#include <libxml/HTMLparser.h>
#include <libxml/xpath.h>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include "base/json/value.h"
#include "responsive/document/document.h"
#include "responsive/elements/generator.h"
#include "responsive/elements/resources.h"

namespace Rendered {

inline Tavolen::JSON::Value json(std::string const& text) { return Tavolen::JSON::Parsed(text.c_str()).value(); }

class File : public Tavolen::Responsive::Resource {
public:
    File(std::string name, std::string data, char const* type) : name_(std::move(name)), data_(std::move(data)), type_(type) {}
    char const* name() const override { return name_.c_str(); }
    char const* data() const override { return data_.data(); }
    char const* type() const override { return type_; }
    std::size_t size() const override { return data_.size(); }

private:
    std::string name_;
    std::string data_;
    char const* type_;
};

// Files by address, answered inside the call (a missing one with an empty answer); what
// was asked is recorded.
class Files : public Tavolen::Responsive::Resources {
public:
    void add(std::string const& url, std::string data, char const* type = "image/png") {
        files[url] = std::make_shared<File>(url.substr(url.rfind('/') + 1), std::move(data), type);
    }
    void get(char const* url, ResourceCallback const& callback) override {
        asked.push_back(url);
        auto found = files.find(url);
        callback(found == files.end() ? nullptr : found->second);
    }
    std::map<std::string, std::shared_ptr<Tavolen::Responsive::Resource const>> files;
    std::vector<std::string> asked;
};

struct Output {
    std::string text;
    Tavolen::Responsive::Document::Errors errors;
};

// what a rendering call answers; it must answer before it returns
template <class Call>
Output collect(Call const& call) {
    Output out;
    bool done = false;
    call([&](std::string&& text, Tavolen::Responsive::Document::Errors const& errors) {
        out.text = std::move(text);
        out.errors = errors;
        done = true;
    });
    EXPECT_TRUE(done);
    return out;
}

inline Output html(Tavolen::Responsive::Resources& files, Tavolen::Responsive::Document const& document,
                   unsigned flags = Tavolen::Responsive::Flags::noInlining) {
    return collect([&](auto const& callback) { document.html(&files, callback, flags); });
}

inline Output message(Tavolen::Responsive::Resources& files, Tavolen::Responsive::Document const& document,
                      unsigned flags) {
    return collect([&](auto const& callback) { document.mimeString(&files, callback, flags); });
}

class Parsed {
public:
    explicit Parsed(std::string const& html)
        : doc_(htmlReadMemory(html.data(), int(html.size()), nullptr, "utf-8",
                              HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET)),
          context_(xmlXPathNewContext(doc_)) {}
    ~Parsed() {
        xmlXPathFreeContext(context_);
        xmlFreeDoc(doc_);
    }
    Parsed(Parsed const&) = delete;
    Parsed& operator=(Parsed const&) = delete;

    std::size_t count(std::string const& path) const {
        xmlXPathObject* result = xmlXPathEvalExpression(reinterpret_cast<xmlChar const*>(path.c_str()), context_);
        std::size_t n = result && result->nodesetval ? std::size_t(result->nodesetval->nodeNr) : 0;
        xmlXPathFreeObject(result);
        return n;
    }
    std::string text(std::string const& path) const {
        xmlXPathObject* result =
            xmlXPathEvalExpression(reinterpret_cast<xmlChar const*>(("string(" + path + ")").c_str()), context_);
        std::string value = result && result->stringval ? reinterpret_cast<char const*>(result->stringval) : "";
        xmlXPathFreeObject(result);
        return value;
    }
    // the attribute's value, "(none)" when absent
    std::string attr(std::string const& path, char const* name) const {
        if (count(path + "/@" + name) == 0) return "(none)";
        return text(path + "/@" + name);
    }

private:
    xmlDoc* doc_;
    xmlXPathContext* context_;
};

// a property of an inline style text, "(none)" when absent
inline std::string property(std::string const& style, std::string const& name) {
    std::string key = name + ":";
    for (std::size_t at = 0; (at = style.find(key, at)) != std::string::npos; ++at) {
        if (at == 0 || style[at - 1] == ';') {
            std::size_t end = style.find(';', at);
            return style.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
        }
    }
    return "(none)";
}

} // namespace Rendered
