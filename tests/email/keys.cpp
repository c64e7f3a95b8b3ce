/*
 * Runs openssl to write private keys into a temporary directory and reads their PEM text back. The
 * first caller builds the set, and later callers get a reference to that same object. A failing
 * command throws, and the next call then tries again, since a static whose initializer threw is
 * still uninitialized.
 */
#include "keys.h"
#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace EmailTest {

namespace {

// the command with the output file in place of "@"
std::string make(Testing::TempDir const& dir, std::string const& name, std::string command) {
    std::string path = dir.file(name);
    // The command must hold an "@": without one, find gives npos and replace throws
    // std::out_of_range.
    command.replace(command.find('@'), 1, path);
    if (std::system((command + " 2>/dev/null").c_str()) != 0)
        throw std::runtime_error("cannot make key " + name);
    return Testing::readFile(path);
}

std::string body(std::string const& pem) {
    std::istringstream lines(pem);
    std::string line, result;
    while (std::getline(lines, line))
        if (line.rfind("-----", 0) != 0) result += line + "\n";
    return result;
}

} // namespace

Keys const& keys() {
    static Testing::TempDir dir;
    static Keys const made = [] {
        Keys k;
        k.rsa2048 = make(dir, "k2048.pem", "openssl genrsa -traditional -out @ 2048");
        k.rsa1024 = make(dir, "k1024.pem", "openssl genrsa -traditional -out @ 1024");
        k.rsa512 = make(dir, "k512.pem", "openssl genrsa -traditional -out @ 512");
        k.ec = make(dir, "ec.pem", "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out @");
        k.bare1024 = body(k.rsa1024);
        return k;
    }();
    return made;
}

} // namespace EmailTest
