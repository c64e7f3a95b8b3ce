#include "base/toolbox/backtrace.h"
#include <cxxabi.h>
#include <execinfo.h>
#include <boost/regex.hpp>
#include <cstdlib>

namespace Tavolen::Toolbox {

Backtrace::Item::Item(std::string&& line) : line_(std::move(line)) {
    static const boost::regex pattern(R"(^(.*)\(([_a-zA-Z0-9]*)\+?(.*)\) \[(.*)\]$)");
    boost::smatch match;
    if (!boost::regex_match(line_, match, pattern)) return;
    std::string symbol = match[2];
    int status = -1;
    char* demangled = symbol.empty() ? nullptr : abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status);
    if (demangled && status == 0) {
        name_ = demangled;
    } else {
        name_ = symbol;
    }
    std::free(demangled);
    module_ = match[1];
    offset_ = match[3];
    address_ = match[4];
}

Backtrace::Backtrace() {
    void* addresses[100];
    int count = ::backtrace(addresses, 100);
    if (count <= 0) return;
    char** lines = ::backtrace_symbols(addresses, count);
    if (!lines) return;
    items_.reserve(count);
    for (int i = 0; i < count; ++i) items_.emplace_back(std::string(lines[i]));
    std::free(lines);
}

} // namespace Tavolen::Toolbox
