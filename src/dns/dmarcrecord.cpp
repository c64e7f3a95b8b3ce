/*
 * Reads the policy from a TXT record by stripping white space, then walking the tag=value pairs
 * between semicolons.
 */
#include "dns/dmarcrecord.h"
#include <cctype>
#include <string_view>

namespace Tavolen::Dns {

DmarcRecord::DmarcRecord(ns_msg* message, int index) : TxtRecord(message, index) {
    // white space plays no part anywhere in the tag list
    std::string text;
    for (char c : data_)
        if (!std::isspace(static_cast<unsigned char>(c))) text.push_back(c);
    std::string_view rest(text);
    // "v=DMARC1; p = none" is now "v=DMARC1;p=none": the first pass takes v, the second sets the
    // policy to none.
    while (!rest.empty()) {
        auto equals = rest.find('=');
        if (equals == std::string_view::npos) break;
        std::string_view tag = rest.substr(0, equals);
        rest.remove_prefix(equals + 1);
        auto semicolon = rest.find(';');
        std::string_view value = rest.substr(0, semicolon);
        rest.remove_prefix(semicolon == std::string_view::npos ? rest.size() : semicolon + 1);
        // The match is exact, so "sp" is skipped; a repeated p replaces the earlier one.
        if (tag != "p") continue;
        if (value == "none") policy_ = none;
        else if (value == "quarantine") policy_ = quarantine;
        else if (value == "reject") policy_ = reject;
        else throw Mismatch(ns_t_txt, ns_t_txt);
    }
    if (policy_ == 0) throw Mismatch(ns_t_txt, ns_t_txt);
}

} // namespace Tavolen::Dns
