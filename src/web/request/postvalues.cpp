#include "web/request/postvalues.h"
#include <string.h>
#include <strings.h>
#include <cstdlib>
#include <cstring>
#include <vector>
#include "web/request/members.h"
#include "web/request/webconnection.h"
#include "openssl/library/exception.h"
#include "openssl/library/functions.h"

namespace Web {

DateTime::DateTime(Tavolen::Httpd::Variables const& variables, char const* name) {
    std::string key(name);
    if (char const* text = variables.get(key.c_str())) {
        // a number of seconds or a whole date, never the number a date begins with
        value = exactDate(text).value_or(0);
        return;
    }
    char const* date = variables.get((key + "_date").c_str());
    char const* time = variables.get((key + "_time").c_str());
    if (!date || !time || std::strlen(date) + std::strlen(time) > maxText) return;
    std::string joined = std::string(date) + " " + time;
    value = exactDate(joined.c_str()).value_or(0);
}

int answerId(int id, Database::Connection& database) {
    if (id == 0) return static_cast<int>(database.lastInsertID());
    return id > 0 ? id : 0;
}

int lowNumber(Tavolen::Httpd::Variables const& variables, char const* name) { return low32(variables.get(name)); }

std::optional<std::string> boundedText(Tavolen::Httpd::Variables const& variables, char const* name,
                                       std::size_t limit) {
    char const* text = variables.get(name);
    if (!text) return std::string();
    std::size_t size = std::strlen(text);
    if (size > limit) return std::nullopt;
    return std::string(text, size);
}

ResultData::ResultData(int64_t id) : Tavolen::JSON::Value(fjson_type_object) {
    set("id", Tavolen::JSON::Value(id));
    set("result", Tavolen::JSON::Value("created"));
}

ResultData::ResultData(int64_t id, int64_t from) : Tavolen::JSON::Value(fjson_type_object) {
    set("id", Tavolen::JSON::Value(id));
    set("result", Tavolen::JSON::Value("stolen"));
    set("from", Tavolen::JSON::Value(from));
}

ResultData::~ResultData() = default;

void RandomTokenBase::fill(char* out, std::size_t size) {
    static char const alphabet[] = "1234567890abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    static_assert(sizeof(alphabet) == 63);
    std::vector<unsigned char> bytes(size);
    if (Tavolen::OpenSSL::RAND_bytes(bytes.data(), static_cast<int>(size)) != 1)
        throw Tavolen::OpenSSL::Exception::fromQueue();
    for (std::size_t i = 0; i < size; ++i) out[i] = alphabet[bytes[i] % 62];
    // the random bytes are not left behind in freed memory
    explicit_bzero(bytes.data(), bytes.size());
}

} // namespace Web
