#pragma once
// What the form POST handlers read from request variables and answer with: booleans,
// times, numbers and texts with their bounds, the answer object of the handlers that
// answer for themselves, and the random REST token.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include "base/json/value.h"
#include "http/server/header.h"
#include "web/request/boolean.h"

namespace Database {
class Connection;
}

namespace Web {

// the id a request answers with: the new row's after an insert (id 0), else the given
// one when positive (the insert id is only asked for after an insert: on some engines
// asking without one fails, and that failure would abort the transaction)
int answerId(int id, Database::Connection& database);

// seconds since 1970 (UTC) from the variable itself, or else from the pair name_date and
// name_time joined by a blank (60 bytes together at most): a number of seconds or a
// whole date (exactDate, members.h); 0 when neither gives a time
class DateTime {
public:
    static constexpr std::size_t maxText = 60;
    DateTime(Tavolen::Httpd::Variables const& variables, char const* name);
    virtual ~DateTime() = default;
    operator int64_t() const { return value; }
    int64_t value = 0;
};

// a variable's base-10 number as strtoll reads it (absent or not a number: 0), cut to
// its low 32 bits
int lowNumber(Tavolen::Httpd::Variables const& variables, char const* name);

// a variable's text (absent: empty); none when it is longer than `limit` bytes
std::optional<std::string> boundedText(Tavolen::Httpd::Variables const& variables, char const* name,
                                       std::size_t limit);

// {"id": id, "result": "created"} or {"id": id, "result": "stolen", "from": from}
class ResultData : public Tavolen::JSON::Value {
public:
    explicit ResultData(int64_t id);
    ResultData(int64_t id, int64_t from);
    ~ResultData() override;
};

// N characters drawn from the TLS library's random generator, each byte taken modulo
// 62 over "1…9 0 a…z A…Z", and a closing zero byte; throws Tavolen::OpenSSL::Exception
// when the generator fails
class RandomTokenBase {
protected:
    static void fill(char* out, std::size_t size);
};

template <std::size_t N>
class RandomToken : private RandomTokenBase {
public:
    RandomToken() {
        fill(text_, N);
        text_[N] = '\0';
    }
    virtual ~RandomToken() = default;
    char const* c_str() const { return text_; }
    static constexpr std::size_t size() { return N; }

private:
    char text_[N + 1];
};

} // namespace Web
