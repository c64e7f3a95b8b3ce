#pragma once
// Record files of the send log written directly, for the tests of downloads.
#include <string>
#include <vector>
#include "log/grindel/output.h"
#include "log/grindel/record.h"

namespace AttemptFiles {

inline Grindel::Scalar text(std::string const& value) { return Grindel::Scalar(value.data(), value.size()); }

// attempt records whose descriptions are the given texts, in order; "!" writes a record
// of another kind there. Small splits put a few records in each.
inline void write(std::string const& path, std::vector<std::string> const& descriptions) {
    Grindel::Output output(path.c_str(), Grindel::Settings(1064, 1024), true);
    int n = 0;
    for (auto const& description : descriptions) {
        if (description == "!") {
            Grindel::Record foreign(7);
            foreign.add(Grindel::Scalar(int64_t(1)));
            output.add(foreign);
            continue;
        }
        Grindel::Record record(1000);
        record.add(text("2024-01-01 00:00:" + std::to_string(10 + n++ % 40)))
            .add(text("RCPT TO"))
            .add(text(description[0] == 'f' ? "failed" : "delivered"))
            .add(Grindel::Scalar(int64_t(1)))
            .add(text("from@example.org"))
            .add(text("to@example.org"))
            .add(text("192.0.2.1"))
            .add(text("198.51.100.2"))
            .add(text("[\"t\"]"))
            .add(Grindel::Scalar(int64_t(250)))
            .add(text("2.0.0"))
            .add(text(description + std::string(300, ' ')))
            .add(Grindel::Scalar(int64_t(1)))
            .add(Grindel::Scalar(int64_t(100)));
        output.add(record);
    }
}

} // namespace AttemptFiles
