/*
 * Runs a shell command on given input and returns what it prints, passing the input through a
 * temporary file so that the caller never writes to and reads from the command at once, which
 * could block on large data.
 */
#include "feed.h"
#include <cstdio>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace FilterTest {

std::string pipe(std::string const& command, std::string const& input) {
    char name[] = "/tmp/pv-mime-test-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) return {};
    close(fd);
    {
        std::ofstream file(name, std::ios::binary);
        file.write(input.data(), std::streamsize(input.size()));
    }
    std::string line = "( " + command + " ) < " + name;
    std::string output;
    if (FILE* process = popen(line.c_str(), "r")) {
        char block[4096];
        std::size_t got;
        while ((got = fread(block, 1, sizeof block, process)) > 0) output.append(block, got);
        pclose(process);
    }
    unlink(name);
    return output;
}

} // namespace FilterTest
