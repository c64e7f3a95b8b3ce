// Build tool: turns the public suffix list into a C++ source file holding its rules
// as one byte array, each rule ended by a NUL byte. Comments, empty lines and
// anything after a rule's first white space are left out.
//   publicsuffixgen <list> <output.cpp>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: publicsuffixgen <list> <output.cpp>\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::cerr << "publicsuffixgen: cannot read " << argv[1] << "\n";
        return 1;
    }
    std::ostringstream body;
    std::string line;
    std::size_t size = 0, rules = 0;
    while (std::getline(in, line)) {
        auto start = line.find_first_not_of(" \t\r");
        if (start == std::string::npos || line.compare(start, 2, "//") == 0) continue;
        auto end = line.find_first_of(" \t\r", start);
        std::string rule = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
        body << "    \"";
        for (unsigned char c : rule) {
            if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\' || c == '?') {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\%03o", c);
                body << escaped;
            } else {
                body << char(c);
            }
        }
        body << "\\000\"\n";
        size += rule.size() + 1;
        ++rules;
    }
    if (rules == 0) {
        std::cerr << "publicsuffixgen: no rules in " << argv[1] << "\n";
        return 1;
    }
    std::ofstream out(argv[2], std::ios::binary);
    out << "// Generated from " << argv[1] << " by publicsuffixgen; do not edit.\n"
        << "#include <cstddef>\n\n"
        << "namespace Tavolen::Dns {\n\n"
        << "extern unsigned char const src_public_suffix_list_dat[];\n"
        << "extern std::size_t const src_public_suffix_list_dat_len;\n\n"
        << "// " << rules << " rules\n"
        << "alignas(1) unsigned char const src_public_suffix_list_dat[" << size << " + 1] =\n"
        << body.str() << "    ;\n"
        << "std::size_t const src_public_suffix_list_dat_len = " << size << ";\n\n"
        << "} // namespace Tavolen::Dns\n";
    return out ? 0 : 1;
}
