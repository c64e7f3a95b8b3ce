#pragma once
// Templates of both syntax versions with the texts they render on one data set;
// every back end must give exactly these texts.
#include <memory>
#include <string>
#include <vector>

#include "template/data.h"

namespace QuilletTest {

struct CorpusCase {
    const char* name;
    int version;
    std::string text;
    const char* escaping;
    std::string expected;
    // the native back end's failure message, or null when the run succeeds
    const char* failure = nullptr;
};

const std::vector<CorpusCase>& corpus();

// a fresh data set (its computed values and counting modifier start anew)
std::unique_ptr<Quillet::Data> corpusData();

// the failure message of the C path for a native one
std::string cFailure(const std::string& native);

}  // namespace QuilletTest
