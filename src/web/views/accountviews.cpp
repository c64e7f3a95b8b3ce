/*
 * Answers GET requests about keys, configuration, record files and settings. A handler first takes
 * what it needs from the request header and the context, then either answers at once or passes a
 * lambda to job, thread or View::run. Those lambdas capture copies, because they run later on
 * another thread, and where they catch exceptions they turn them into a status. Configuration text
 * goes through maskConfiguration, which splits it into lines for maskedLine; that applies the
 * first rule that fits, and otherwise masks URLs and then "password=" parameters.
 */
#include "web/views/accountviews.h"
#include <algorithm>
#include <cstdlib>
#include <cctype>
#include <dirent.h>
#include <fnmatch.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <vector>
#include "base/toolbox/datetime.h"
#include "base/toolbox/filecontents.h"
#include "config/files/file.h"
#include "config/sections/log.h"
#include "config/sections/rabbit.h"
#include "config/sections/web.h"
#include "web/auth/account.h"
#include "web/request/webconnection.h"
#include "dns/names/hostname.h"
#include "openssl/crypto/keys.h"
#include "web/request/connection.h"
#include "web/context/context.h"
#include "web/views/gethandlers.h"
#include "webpush/statements.h"

namespace Web {

namespace {

// A "\n" is not counted, since the masking functions get one line at a time, already without its
// line end.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// the masked form of one "hardcoded://" list: users stay, passwords go
std::string maskedPairs(std::string const& list) {
    // Example: "bob:a,b,al:c" becomes "bob:xxxxxxxx,xxxxxxxx,al:xxxxxxxx". The piece "b" has no
    // ":" and is masked whole, as it may belong to bob's password.
    std::string out;
    std::size_t start = 0;
    // The "<=" gives the piece after a last comma its turn too, and an empty list one masked
    // piece. The loop ends because start moves past the comma, or past the end of the list.
    while (start <= list.size()) {
        std::size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        std::string pair = list.substr(start, comma - start);
        std::size_t colon = pair.find(':');
        if (!out.empty() || start > 0) out += ',';
        // a piece without ":" may be the rest of a password that held a comma
        out += colon == std::string::npos ? std::string("xxxxxxxx") : pair.substr(0, colon) + ":xxxxxxxx";
        start = comma + 1;
    }
    return out;
}

// the user information of every URL of a line
std::string maskedUrls(std::string const& line) {
    std::string out;
    std::size_t position = 0;
    while (true) {
        std::size_t scheme = line.find("://", position);
        if (scheme == std::string::npos) break;
        std::size_t start = scheme + 3;
        // the authority and what follows, up to a blank or the next URL
        std::size_t end = start;
        while (end < line.size() && !blank(line[end]) && line.compare(end, 3, "://") != 0) ++end;
        // The last "@" counts, so a password that holds an "@" itself is masked in full. The
        // search starts inside this URL's part, and the check against start below rejects an "@"
        // that stands before it.
        std::size_t at = line.rfind('@', end == start ? start : end - 1);
        out += line.substr(position, start - position);
        if (at != std::string::npos && at >= start) {
            out += "xxxx:xxxx";
            // Copying resumes at the "@" itself, so the host keeps its separator.
            position = at;
        } else {
            position = start;
        }
        // copy up to the end of this URL's part
        out += line.substr(position, end - position);
        // When the part ended at another "://", the next search finds it right here. The position
        // grows by at least the three characters of "://" in each round, so the loop ends.
        position = end;
    }
    return out + line.substr(position);
}

// the values of "password=" parameters (any case)
std::string maskedParameters(std::string const& line) {
    static constexpr char name[] = "password=";
    static constexpr std::size_t length = sizeof(name) - 1;
    std::string out;
    std::size_t position = 0;
    for (std::size_t i = 0; i + length <= line.size(); ++i) {
        // Compared at every offset, so names that merely end in "password=" match as well, such as
        // "db_password=".
        if (strncasecmp(line.c_str() + i, name, length) != 0) continue;
        std::size_t value = i + length;
        std::size_t end = value;
        while (end < line.size() && !blank(line[end]) && line[end] != '&' && line[end] != ';' && line[end] != '\'' &&
               line[end] != '"')
            ++end;
        // Example: "password=abc&x=1" becomes "password=xxxxxxxx&x=1". The name is copied as it
        // was written, in its own case.
        out += line.substr(position, value - position) + "xxxxxxxx";
        position = end;
        // The loop's ++i then lands on end, so the masked value is not searched for another
        // "password=".
        i = end == 0 ? 0 : end - 1;
    }
    return out + line.substr(position);
}

// Picks the mask for one line, the most specific rule first: a "-password" key, a login list, a
// single account, then the general masks. The first three return at once. A line without ":" or
// "=" can hold neither a URL nor a "password=" parameter and comes out unchanged.
std::string maskedLine(std::string const& line) {
    // the key: what comes before the first ":" or "=", without blanks around it
    std::size_t separator = line.find_first_of(":=");
    if (separator != std::string::npos) {
        std::size_t keyStart = 0, keyEnd = separator;
        // a commented-out setting is masked as the setting would be
        while (keyStart < keyEnd && (blank(line[keyStart]) || line[keyStart] == '#' || line[keyStart] == ';'))
            ++keyStart;
        while (keyEnd > keyStart && blank(line[keyEnd - 1])) --keyEnd;
        // For "# web-password : abc" the key is "web-password", and the line becomes "#
        // web-password : xxxxxxxx".
        std::string key = line.substr(keyStart, keyEnd - keyStart);
        static constexpr char suffix[] = "-password";
        static constexpr std::size_t suffixLength = sizeof(suffix) - 1;
        std::size_t value = separator + 1;
        while (value < line.size() && blank(line[value])) ++value;
        // The suffix is compared with its case. A key with a blank or "/" inside is taken as prose
        // or a path, not as a setting's name, and goes on to the rules below.
        bool passwordKey = key.size() >= suffixLength && key.compare(key.size() - suffixLength, suffixLength, suffix) == 0 &&
                           key.find_first_of(" \t/") == std::string::npos;
        // Everything after the separator and its blanks is replaced, whatever it holds. A setting
        // without a value stays empty, so the reader can see that none is set.
        if (passwordKey) return line.substr(0, value) + (value < line.size() ? "xxxxxxxx" : "");
        // a login list first: its passwords may hold "@" or ":"
        std::size_t hardcoded = line.find("hardcoded://", separator);
        if (hardcoded != std::string::npos) {
            std::size_t start = hardcoded + 12;
            std::size_t end = line.size();
            while (end > start && blank(line[end - 1])) --end;
            return line.substr(0, start) + maskedPairs(line.substr(start, end - start)) + line.substr(end);
        }
        // one account: its password is all that follows the user's ":"
        std::size_t account = line.find(Tavolen::Auth::accountScheme, separator);
        if (account != std::string::npos) {
            // sizeof counts the terminating zero of the scheme, hence the -1. The first ":" after
            // the scheme ends the user's name, which stays readable.
            std::size_t colon = line.find(':', account + sizeof Tavolen::Auth::accountScheme - 1);
            // With nothing after the ":" there is no password to hide, and the line goes on to the
            // general masks.
            if (colon != std::string::npos && colon + 1 < line.size()) return line.substr(0, colon + 1) + "xxxxxxxx";
        }
    }
    return maskedParameters(maskedUrls(line));
}

void answerOrThrow(Connection& connection, Tavolen::JSON::Value const& value) { View::answer(connection, value); }

} // namespace

// The size is used as given: the bounds of the class are checked by handle_get_newkey, so another
// caller has to check them itself.
PrivateKeyData::PrivateKeyData(int bits) : Tavolen::JSON::Value(fjson_type_object) {
    Tavolen::OpenSSL::PrivateKey key(bits);
    // Derived from the key just made, so the two PEM texts belong together.
    Tavolen::OpenSSL::PublicKey half(key);
    set("privatekey", Tavolen::JSON::Value(key.pem()));
    set("publickey", Tavolen::JSON::Value(half.pem()));
}

PrivateKeyData::~PrivateKeyData() = default;

PublicKeyData::PublicKeyData(Tavolen::OpenSSL::PrivateKey const& key) : Tavolen::JSON::Value(fjson_type_object) {
    Tavolen::OpenSSL::PublicKey half(key);
    set("publickey", Tavolen::JSON::Value(half.pem()));
}

PublicKeyData::~PublicKeyData() = default;

// Takes nothing but the path from the log; the work is done by the constructor below, which needs
// no configuration object.
LogFilesData::LogFilesData(Config::Log const& log) : LogFilesData(log.binLog().path()) {}

LogFilesData::LogFilesData(std::string const& path) : Tavolen::JSON::Value(fjson_type_array) {
    if (path.empty()) return;
    // "/var/log/send.log" gives the directory "/var/log" and the pattern "send.log*"; a plain
    // "send.log" is looked for in ".".
    std::size_t slash = path.rfind('/');
    std::string directory = slash == std::string::npos ? "." : path.substr(0, slash);
    // For a file directly under the root, such as "/send.log", the text before the slash is empty
    // and could not be opened.
    if (slash == 0) directory = "/";
    std::string pattern = (slash == std::string::npos ? path : path.substr(slash + 1)) + "*";
    // The deleter closes the directory on each way out, including the throw for too many files.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(directory.c_str()), &closedir);
    if (!dir) return;
    struct Entry {
        std::string name;
        struct stat status;
    };
    std::vector<Entry> entries;
    while (dirent* entry = readdir(dir.get())) {
        if (fnmatch(pattern.c_str(), entry->d_name, 0) != 0) continue;
        Entry found{entry->d_name, {}};
        // The flag 0 follows symbolic links, so a link to a regular file is listed with its
        // target's size and time. An entry that cannot be examined, for instance because it was
        // removed meanwhile, is skipped.
        if (fstatat(dirfd(dir.get()), entry->d_name, &found.status, 0) != 0) continue;
        if (!S_ISREG(found.status.st_mode)) continue;
        // Checked before the entry is added, so exactly maxFiles files are still listed and one
        // more throws.
        if (entries.size() == maxFiles) throw std::length_error("too many record files");
        entries.push_back(std::move(found));
    }
    // readdir returns entries in no particular order.
    std::sort(entries.begin(), entries.end(), [](Entry const& a, Entry const& b) { return a.name < b.name; });
    for (auto const& entry : entries) {
        Tavolen::JSON::Value file(fjson_type_object);
        file.set("name", Tavolen::JSON::Value(entry.name));
        Tavolen::Toolbox::DateTime modified(static_cast<double>(entry.status.st_mtim.tv_sec));
        char const* text = modified.sql(false);
        file.set("modified", text ? Tavolen::JSON::Value(text) : Tavolen::JSON::Value());
        file.set("size", Tavolen::JSON::Value(static_cast<long long>(entry.status.st_size)));
        append(file);
    }
}

LogFilesData::~LogFilesData() = default;

// Lines are masked one by one and keep their line ends, "\n" or "\r\n". A text without a final
// line end gets none added, so the result has the same number of lines as the input.
std::string maskConfiguration(std::string const& text) {
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        // a "\r" before the "\n" is the line end's, not the value's
        std::size_t last = end > start && text[end - 1] == '\r' ? end - 1 : end;
        out += maskedLine(text.substr(start, last - start));
        out.append(text, last, end - last);
        if (end < text.size()) out += '\n';
        start = end + 1;
    }
    return out;
}

void handle_get_newkey(Context*, Connection& connection, Tavolen::Httpd::Header const& header) {
    Tavolen::Httpd::Variables variables(header.resource());
    // read whole: a size must not come back into range by losing its high bits
    char const* text = variables.get("bits");
    // As a long long, 4294969344 stays out of range and gets 404; cut to 32 bits it would have
    // passed as 2048. A number too large even for this type becomes the largest one and is refused
    // as well.
    long long asked = text ? std::strtoll(text, nullptr, 10) : 0;
    // A missing parameter, "0" and a text without digits all lead here and get the default size.
    if (asked == 0) asked = PrivateKeyData::defaultBits;
    if (asked < PrivateKeyData::minBits || asked > PrivateKeyData::maxBits) return connection.close(404);
    int bits = static_cast<int>(asked);
    // a generation takes a while: never on the web thread, nor on the request workers
    connection.job([bits](Connection& request) {
        try {
            answerOrThrow(request, PrivateKeyData(bits));
        } catch (...) {
            request.close(404);
        }
    });
}

void handle_get_publickey(Context*, Connection& connection, Tavolen::Httpd::Header const& header) {
    Tavolen::Httpd::Variables variables(header.resource());
    char const* text = variables.get("privatekey");
    std::string key = text ? text : "";
    // the check of a key grows steeply with its size: bounded, and run where key
    // generations run
    if (key.size() > PublicKeyData::maxText) return connection.close(404);
    connection.job([key = std::move(key)](Connection& request) {
        try {
            request.response(PublicKeyData(Tavolen::OpenSSL::PrivateKey(key)));
        } catch (...) {
            request.close(404);
        }
    });
}

void handle_get_config(Context* context, Connection& connection, Tavolen::Httpd::Header const&) {
    Config::File const* file = context->file();
    // The path is copied before the work changes threads, so the lambda does not touch the
    // context. An empty path is answered with 200 and an empty text.
    std::string path = file ? file->path() : std::string();
    connection.thread([path](Connection& request) {
        std::string text;
        if (!path.empty()) {
            Tavolen::Toolbox::FileContents contents(path.c_str(), maxConfiguration);
            // A file beyond the limit is refused as a whole, so that a part of it is not taken for
            // the complete configuration.
            if (contents.truncated()) return request.close(500);
            text = maskConfiguration(contents.str());
        }
        request.response(200, "text/plain", std::move(text));
    });
}

void handle_get_logfiles(Context* context, Connection& connection, Tavolen::Httpd::Header const&) {
    Config::File const* file = context->file();
    Config::Log const* log = file ? file->rabbit().sendLog() : nullptr;
    // Without a configuration file or a send log the path stays empty, and LogFilesData then gives
    // an empty array, not an error.
    std::string path = log ? log->binLog().path() : std::string();
    connection.thread([path](Connection& request) {
        try {
            answerOrThrow(request, LogFilesData(path));
        } catch (...) {
            // This includes the length_error for too many files.
            request.close(500);
        }
    });
}

void handle_get_vapid(Context* context, Connection& connection, Tavolen::Httpd::Header const&) {
    View::run(context, connection, [](Connection& request, Database::Connection& database) {
        Tavolen::Sql::Rows rows = View::select(database, Database::q_select_vapid);
        Tavolen::Sql::Row first = *rows.begin();
        // An empty result shows itself as an invalid first row. Otherwise that first row alone is
        // answered, reduced to the two members below.
        if (!first.valid()) return request.close(404);
        Tavolen::JSON::Value value(fjson_type_object);
        value.set("public", Tavolen::JSON::Value(first["public"].str()));
        value.set("subject", Tavolen::JSON::Value(first["subject"].str()));
        View::answer(request, value);
    });
}

void handle_get_validation(Context*, Connection& connection, Tavolen::Httpd::Header const& header) {
    Tavolen::Httpd::Variables variables(header.resource());
    char const* name = variables.get("hostname");
    if (!name) return connection.close(404);
    try {
        // The object is built for its check alone: a throw means 404, and a valid name is answered
        // with an empty object, so the status carries the result.
        Tavolen::Dns::Hostname checked(name, true);
    } catch (...) {
        return connection.close(404);
    }
    connection.response(Tavolen::JSON::Value(fjson_type_object));
}

void handle_get_useragent(Context* context, Connection& connection, Tavolen::Httpd::Header const& header) {
    try {
        Tavolen::JSON::Value value(fjson_type_object);
        char const* current = header.get("user-agent");
        // A request without the header still gets a "current" member, holding a default Value.
        value.set("current", current ? Tavolen::JSON::Value(current) : Tavolen::JSON::Value());
        value.set("required", Tavolen::JSON::Value(context->web().renderUserAgent()));
        connection.response(value);
    } catch (...) {
        connection.close(404);
    }
}

void handle_get_navigation_options(Context* context, Connection& connection, Tavolen::Httpd::Header const&) {
    try {
        Tavolen::JSON::Value renderer(fjson_type_object);
        renderer.set("enabled", Tavolen::JSON::Value(context->web().renderEnabled()));
        Tavolen::JSON::Value value(fjson_type_object);
        value.set("renderer", renderer);
        connection.response(value);
    } catch (...) {
        connection.close(500);
    }
}

} // namespace Web
