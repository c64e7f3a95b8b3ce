/*
 * Answers DNS lookups and the view of one stored DKIM key. Both handlers read their variables
 * first and hand copies to a request worker, since lookups block. For /dns a failure ends as an
 * empty array with status 200, so a caller cannot tell it from a name without records. For the
 * key, the row is reshaped into JSON with its public half and then checked through DNS; a
 * runtime_error from either step becomes the member "error" instead of failing the request.
 */
#include "web/views/dnsviews.h"
#include <cstring>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>
#include "base/json/pointer.h"
#include "database/statements.h"
#include "web/request/webconnection.h"
#include "dkim/key.h"
#include "dns/resolver/blocking.h"
#include "dns/names/hostname.h"
#include "dns/core/ip.h"
#include "dns/resolver/ipaddress.h"
#include "dns/resolver/resources.h"
#include "openssl/crypto/keys.h"
#include "web/request/connection.h"
#include "web/context/context.h"
#include "web/views/databasejson.h"
#include "web/views/gethandlers.h"

namespace Web {

namespace {

std::string text(DNS::Ip const& address) { return DNS::Printable(address).data(); }

// the value, or its text without a text
Tavolen::JSON::Value errorText(std::exception const& error) {
    char const* what = error.what();
    return what ? Tavolen::JSON::Value(what) : Tavolen::JSON::Value();
}

} // namespace

// Null arguments count as empty strings, so a missing type matches none of the three and leaves
// the array empty. "mx" gives objects with priority and server, "ips" plain address strings, and
// "mxips" objects with priority and ip.
DnsData::DnsData(Context* context, char const* query, char const* type) : Tavolen::JSON::Value(fjson_type_array) {
    std::string name = query ? query : "";
    std::string kind = type ? type : "";
    if (kind != "mx" && kind != "ips" && kind != "mxips") return;
    try {
        // an address asks no name server
        if (kind == "ips") {
            // An address literal is returned as its own one-element list. The other two types skip
            // this and pass the text to Hostname.
            if (std::optional<DNS::Ip> literal = DNS::Ip::strict(name.c_str())) {
                append(Tavolen::JSON::Value(text(*literal)));
                return;
            }
        }
        Tavolen::Dns::Hostname hostname(name.c_str(), true);
        if (hostname.empty()) return;
        std::unique_ptr<Tavolen::Dns::Context> resolver = context->resolver();
        if (kind == "mx") {
            Tavolen::Dns::MxRecords records(*resolver, hostname.ascii());
            for (auto const& record : records) {
                Tavolen::JSON::Value entry(fjson_type_object);
                entry.set("priority", Tavolen::JSON::Value(static_cast<long long>(record.preference())));
                entry.set("server", Tavolen::JSON::Value(record.target()));
                append(entry);
            }
        } else if (kind == "ips") {
            Tavolen::Dns::IpAddresses addresses(*resolver, hostname.ascii(), 0);
            for (auto const& address : addresses) append(Tavolen::JSON::Value(text(address)));
        } else {
            Tavolen::Dns::MxIpAddresses addresses(*resolver, hostname.ascii(), 0);
            for (auto const& address : addresses) {
                Tavolen::JSON::Value entry(fjson_type_object);
                entry.set("priority", Tavolen::JSON::Value(address.preference()));
                entry.set("ip", Tavolen::JSON::Value(text(address)));
                append(entry);
            }
        }
    } catch (...) {
        // every failure answers the empty list
        Tavolen::JSON::Value::operator=(Tavolen::JSON::Value(fjson_type_array));
    }
}

DnsData::~DnsData() = default;

DkimKeyData::DkimKeyData(Tavolen::Sql::Row const& row) : Tavolen::JSON::Value(Database::Json(row)) {
    // the stored private key is never shown
    remove(Tavolen::JSON::Pointer("/privatekey"));
    // Database::Json kept this column as text, so it is read back as a number. A time that
    // converts is written out, 86400 as "1970-01-02 00:00:00"; one that does not becomes null, and
    // 0 drops the member.
    std::int64_t expire = get("expire").numeric();
    if (expire != 0) {
        std::time_t seconds = static_cast<std::time_t>(expire);
        std::tm parts{};
        char buffer[64];
        if (gmtime_r(&seconds, &parts) && std::strftime(buffer, sizeof(buffer), "%Y-%m-%d %H:%M:%S", &parts) > 0)
            set("expire", Tavolen::JSON::Value(buffer));
        else
            set("expire", Tavolen::JSON::Value());
    } else {
        remove(Tavolen::JSON::Pointer("/expire"));
    }
    set("priority", Tavolen::JSON::Value(static_cast<int>(row["priority"])));
    set("enabled", Tavolen::JSON::Value(static_cast<bool>(row["enabled"])));
    // The key is read from the row, because this object no longer has it. Only a runtime_error
    // becomes "error"; other exceptions leave the constructor and reach View::run, which answers
    // 500.
    try {
        Tavolen::Sql::Cell cell = row["privatekey"];
        if (cell.data() == nullptr) throw std::runtime_error("private key not set");
        Tavolen::OpenSSL::PrivateKey key(cell.data(), cell.size());
        Tavolen::OpenSSL::PublicKey half(key);
        set("publickey", Tavolen::JSON::Value(half.pem()));
    } catch (std::runtime_error const& error) {
        set("error", errorText(error));
    }
}

DkimKeyData::~DkimKeyData() = default;

void handle_get_dns(Context* context, Connection& connection, Tavolen::Httpd::Header const& header) {
    Tavolen::Httpd::Variables variables(header.resource());
    char const* query = variables.get("query");
    char const* type = variables.get("type");
    std::string name = query ? query : "";
    std::string kind = type ? type : "";
    // The strings are captured by value because the variables they came from may be gone when the
    // worker runs. An answer over the size bound also throws inside the try and so ends as "[]".
    connection.thread([context, name, kind](Connection& request) {
        try {
            View::answer(request, DnsData(context, name.c_str(), kind.c_str()));
        } catch (...) {
            request.response(200, "application/json", "[]");
        }
    });
}

void handle_get_dkimkey(Context* context, Connection& connection, Tavolen::Httpd::Header const& header) {
    Tavolen::Httpd::Variables variables(header.resource());
    int id = identifier(variables, "id");
    View::run(context, connection, [context, id](Connection& request, Database::Connection& database) {
        Tavolen::Sql::Rows keys = View::select(database, Database::q_select_dkim_key, id);
        Tavolen::Sql::Rows patterns = View::select(database, Database::q_select_dkim_key_patterns, id);
        Tavolen::Sql::Row row = *keys.begin();
        // An empty result yields a row that is not valid(), so the 404 is decided before any key
        // is parsed.
        if (!row.valid()) return request.close(404);
        DkimKeyData data(row);
        data.set("patterns", Database::Json(patterns));
        // A key that could not be read is not looked up. Otherwise constructing DKIM::Key is the
        // whole check: its runtime_error adds "error" beside "publickey", and the object itself is
        // not used further.
        if (!data.contains("error")) {
            try {
                std::unique_ptr<Tavolen::Dns::Context> resolver = context->resolver();
                DKIM::Key check(*resolver, row);
            } catch (std::runtime_error const& error) {
                data.set("error", errorText(error));
            }
        }
        View::answer(request, data);
    });
}

} // namespace Web
