// The request-parser fuzz target over a fixed number of inputs: sample requests and
// mutations of them drawn from a fixed seed, so every run checks the same inputs.
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>
#include "request.h"

TEST(HttpdFuzz, FixedInputs) {
    std::vector<std::string> const samples = {
        "GET /a?b=1&c=%41 HTTP/1.1\r\nHost: x\r\nCookie: a=1; b=2\r\n\r\n",
        "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
        "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
        "GET http://x/%2e%2e/a%00b HTTP/1.0\r\nIf-None-Match: W/\"a\", *\r\n\r\n",
        "OPTIONS * HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
    };
    // The explicit length of 14 keeps the NUL in the middle; built from the bare literal, the
    // string would end after the tab.
    std::string const special = std::string("\r\n :\t\0%/.,;\"*W", 14);
    std::mt19937 random(119);
    for (int round = 0; round < 20000; ++round) {
        std::string input = samples[random() % samples.size()];
        int edits = 1 + int(random() % 4);
        // Erasing or cutting at position 0 can empty the input, and the next random() %
        // input.size() would then divide by zero.
        for (int e = 0; e < edits && !input.empty(); ++e) {
            std::size_t at = random() % input.size();
            switch (random() % 5) {
            case 0: input[at] = char(random()); break;
            case 1: input.insert(at, 1, special[random() % special.size()]); break;
            // erase and substr stop at the end of the string, so a count of 4 at the last
            // character takes just that one.
            case 2: input.erase(at, 1 + random() % 4); break;
            case 3: input.insert(at, input.substr(random() % input.size(), 1 + random() % 8)); break;
            default: input.resize(at); break;
            }
        }
        // Nothing is asserted here: a broken property traps and ends the whole test process.
        Fuzz::request(reinterpret_cast<std::uint8_t const*>(input.data()), input.size());
    }
}
