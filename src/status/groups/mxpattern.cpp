#include "status/groups/mxpattern.h"
#include <fnmatch.h>
#include <cstring>
#include <new>
#include "identifier/mx.h"

namespace Status {

namespace {

// Labels up to each ".", the last one to the end; no empty label after a final dot.
std::vector<std::string> split(std::string const& prefix) {
    std::vector<std::string> labels;
    std::size_t start = 0;
    while (start < prefix.size()) {
        std::size_t dot = prefix.find('.', start);
        if (dot == std::string::npos) {
            labels.push_back(prefix.substr(start));
            break;
        }
        labels.push_back(prefix.substr(start, dot - start));
        start = dot + 1;
    }
    return labels;
}

// The organisational domain is found from the end of a name; the public-suffix
// lookup refuses names with an empty label anywhere, so it is given only the part
// behind the last empty label.
char const* tail(char const* text) {
    char const* start = text;
    for (char const* p = text; *p; ++p)
        if (*p == '.' && (p == text || p[-1] == '.')) start = p + 1;
    return start;
}

} // namespace

MxPattern::MxPattern(std::string const& text) : domain_(tail(text.c_str())), length_(0) {
    char const* unicode = domain_.unicode();
    length_ = unicode ? std::strlen(unicode) : 0;
    // the organisational domain is the end of the text, in whichever form it was written
    std::size_t written = 0;
    for (char const* form : {domain_.unicode(), domain_.ascii()}) {
        if (!form) continue;
        std::size_t size = std::strlen(form);
        if (size <= text.size() && strcasecmp(text.c_str() + text.size() - size, form) == 0) {
            written = size;
            break;
        }
    }
    if (written == 0 || written >= text.size()) return;
    // the prefix ends in front of the dot that precedes the organisational domain
    labels_ = split(text.substr(0, text.size() - written - 1));
}

bool MxPattern::matches(Tavolen::Dns::Hostname const& host) const {
    char const* text = host.unicode();
    if (!text || !*text) return false;
    try {
        Tavolen::Dns::Organization organization(tail(text));
        if (Identifier::compareCaseless(organization.ascii(), domain_.ascii()) != 0) return false;
    } catch (std::bad_alloc const&) {
        throw;
    } catch (...) {
        return false;
    }
    std::size_t size = std::strlen(text);
    if (size == length_) return labels_.empty();
    if (size < length_ + 1) return false;
    auto hostLabels = split(std::string(text, size - length_ - 1));
    if (hostLabels.size() != labels_.size()) return false;
    for (std::size_t i = 0; i < hostLabels.size(); ++i)
        if (fnmatch(labels_[i].c_str(), hostLabels[i].c_str(), FNM_CASEFOLD) != 0) return false;
    return true;
}

} // namespace Status
