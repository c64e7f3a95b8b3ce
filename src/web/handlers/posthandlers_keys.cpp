#include "web/handlers/posthandlers_keys.h"
#include "web/handlers/posthandlers.h"
#include <strings.h>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>
#include "base/json/value.h"
#include "base/toolbox/datetime.h"
#include "database/statements.h"
#include "web/request/webconnection.h"
#include "dns/names/hostname.h"
#include "dns/resolver/ipaddress.h"
#include "mail/dkim/canonical.h"
#include "sql/core/statement.h"
#include "web/request/connection.h"
#include "web/request/members.h"
#include "web/context/context.h"
#include "web/request/postvalues.h"
#include "web/request/transaction.h"
#include "webpush/notifications.h"
#include "webpush/statements.h"
#include "webpush/webpush.h"

namespace Web {

using Database::UpdateFlag;
using Tavolen::Httpd::Header;
using Tavolen::Httpd::Variables;
using Tavolen::Sql::Statement;

namespace {

bool caseIs(std::string const& text, char const* word) { return strcasecmp(text.c_str(), word) == 0; }

// "simple" or "relaxed", alone or two of them joined by "/", in any case
bool validCanonicalization(std::string const& text) {
    auto word = [](std::string const& part) { return caseIs(part, "simple") || caseIs(part, "relaxed"); };
    std::size_t slash = text.find('/');
    if (slash == std::string::npos) return word(text);
    return word(text.substr(0, slash)) && word(text.substr(slash + 1));
}

// A key's variables as read on the web thread; the checks run on the worker.
struct KeyForm {
    int id = 0;
    std::optional<std::string> domain, selector, privatekey, headers, algorithm, canonicalization, expire;
    bool selectorGiven = false, keyGiven = false, expireGiven = false, protocolsGiven = false;
    std::string protocols;
    bool enforce = false, oversign = false, report = false, enabled = true;
    int priority = 0;
};

} // namespace

void handle_post_dkimkey(Context* context, Connection& connection, Header const&, Variables const& posted) {
    auto reading = admit(connection, "POST", "/dkimkey", posted);
    if (!reading) return;
    Variables const& variables = reading->variables();
    KeyForm form;
    form.id = lowNumber(variables, "id");
    form.selectorGiven = variables.get("selector") != nullptr;
    form.keyGiven = variables.get("privatekey") != nullptr;
    form.expireGiven = variables.get("expire") != nullptr;
    form.protocolsGiven = variables.get("protocols") != nullptr;
    form.domain = boundedText(variables, "domain", maxPostHostname);
    form.selector = boundedText(variables, "selector", maxDkimSelector);
    form.privatekey = boundedText(variables, "privatekey", maxDkimPrivateKey);
    form.headers = boundedText(variables, "headers", maxDkimHeaders);
    form.algorithm = boundedText(variables, "algorithm", maxDkimAlgorithm);
    form.canonicalization = boundedText(variables, "canonicalization", maxDkimCanonicalization);
    form.expire = boundedText(variables, "expire", maxDkimExpire);
    if (form.protocolsGiven) form.protocols = variables.get("protocols");
    form.enforce = Boolean(variables.get("enforce"), false);
    form.oversign = Boolean(variables.get("oversign"), false);
    form.report = Boolean(variables.get("report"), false);
    form.enabled = Boolean(variables.get("enabled"), true);
    form.priority = lowNumber(variables, "priority");
    connection.query(context, [form](Database::Connection& database) {
        if (!form.domain || !form.selector || !form.privatekey || !form.headers || !form.algorithm ||
            !form.canonicalization || !form.expire)
            throw 400;
        // no selector, or no key for a new one: refused without a log line
        if (!form.selectorGiven || form.selector->empty()) throw Refusal("selector is required");
        bool keep = form.privatekey->empty() && form.id > 0;
        if (form.privatekey->empty() && !keep) throw Refusal("a new key needs its privatekey");
        Tavolen::Dns::Hostname domain =
            refusedAs("domain is no host name", [&] { return Tavolen::Dns::Hostname(form.domain->c_str(), true); });
        std::string unicode = domain.unicode() ? domain.unicode() : "";
        if (unicode.size() > maxDkimDomain) throw 400;
        if (!keep) {
            // the check only: the text is stored as sent. Under 1024 bits, unreadable or
            // unable to sign is a runtime error without any of the key's text.
            refusedAs("privatekey is no signing key of 1024 bits or more for this algorithm", [&] {
                Tavolen::Mime::DkimKey check(domain, form.selector->c_str(), form.privatekey->c_str(),
                                             form.algorithm->c_str(), form.report);
                return 0;
            });
        }
        // empty is no expiry; a date or a number of seconds (checked by the members' reader)
        int64_t expire = form.expire->empty() ? 0 : exactDate(form.expire->c_str()).value_or(0);
        bool dkim = !(form.protocolsGiven && caseIs(form.protocols, "arc"));
        bool arc = form.protocolsGiven && !caseIs(form.protocols, "dkim");
        if (!form.canonicalization->empty() && !validCanonicalization(*form.canonicalization))
            throw Refusal("unsupported canonicalization algorithm");
        Transaction transaction(database);
        char const* text = form.id == 0 ? Database::q_insert_dkim_key
                           : keep       ? Database::q_update_dkim_key_keep
                                        : Database::q_update_dkim_key;
        Statement statement(&database, text);
        statement << unicode << *form.selector;
        if (!keep) statement << *form.privatekey;
        statement << *form.headers << expire << (form.enforce ? 1 : 0) << (dkim ? 1 : 0) << (arc ? 1 : 0)
                  << (form.oversign ? 1 : 0) << form.priority << (form.report ? 1 : 0) << *form.algorithm
                  << *form.canonicalization << (form.enabled ? 1 : 0);
        if (form.id) statement << form.id;
        return transaction.store(statement, UpdateFlag::dkim, form.id);
    });
}

void handle_post_dkimkey_toggle(Context* context, Connection& connection, Header const&,
                                Variables const& posted) {
    auto reading = admit(connection, "POST", "/dkimkeytoggle", posted);
    if (!reading) return;
    Variables const& variables = reading->variables();
    int id = lowNumber(variables, "id");
    if (id == 0) return connection.close(400);
    bool enabled = Boolean(variables.get("enabled"), true);
    connection.query(context, [id, enabled](Database::Connection& database) {
        Transaction transaction(database);
        Statement statement(&database, Database::q_update_dkim_key_toggle);
        statement << (enabled ? 1 : 0) << id;
        if (!transaction.execute(statement, UpdateFlag::dkim)) throw 400;
        transaction.commit();
        return id;
    });
}

void handle_post_dkimpattern(Context* context, Connection& connection, Header const&, Variables const& posted) {
    auto reading = admit(connection, "POST", "/dkimpattern", posted);
    if (!reading) return;
    Variables const& variables = reading->variables();
    int keyId = lowNumber(variables, "id");
    std::optional<std::string> sign = boundedText(variables, "sign", maxDkimSign),
                               type = boundedText(variables, "type", maxDkimType);
    connection.query(context, [keyId, sign, type](Database::Connection& database) {
        if (!sign || !type) throw 400;
        Transaction transaction(database);
        Statement statement(&database, Database::q_insert_dkim_pattern);
        statement << keyId << *sign << *type;
        return transaction.store(statement, UpdateFlag::dkim, 0);
    });
}

void handle_post_ip_range_group(Context* context, Connection& connection, Header const&,
                                Variables const& posted) {
    auto reading = admit(connection, "POST", "/iprangegroups", posted);
    if (!reading) return;
    Variables const& variables = reading->variables();
    postName(context, connection, variables, maxPostName, Database::q_insert_ip_range_group,
             Database::q_update_ip_range_group, UpdateFlag::iprangegroups);
}

void handle_post_ip_range(Context* context, Connection& connection, Header const&, Variables const& posted) {
    auto reading = admit(connection, "POST", "/ipranges", posted);
    if (!reading) return;
    Variables const& variables = reading->variables();
    int id = lowNumber(variables, "id");
    std::optional<std::string> range = boundedText(variables, "iprange", maxIpRange);
    int groupId = lowNumber(variables, "group_id");
    connection.query(context, [id, range, groupId](Database::Connection& database) {
        if (!range) throw 400;
        try {
            Tavolen::Dns::IpRange checked(range->data(), range->size());
        } catch (std::exception const&) {
            throw 400;
        }
        if (groupId < 1) throw 400;
        Transaction transaction(database);
        Statement statement(&database, id ? Database::q_update_ip_range : Database::q_insert_ip_range);
        statement << groupId << *range;
        // a negative id leaves its placeholder unbound: the statement fails
        if (id > 0) statement << id;
        return transaction.store(statement, UpdateFlag::iprangegroups, id, 409);
    });
}

void handle_post_subscription(Context* context, Connection& connection, Header const&,
                              Variables const& posted) {
    auto reading = admit(connection, "POST", "/subscription", posted);
    if (!reading) return;
    Variables const& variables = reading->variables();
    std::optional<std::string> subscription = boundedText(variables, "subscription", maxSubscription),
                               name = boundedText(variables, "name", maxPostName);
    connection.query(context, [subscription, name](Database::Connection& database) {
        if (!subscription || !name) throw 400;
        // text that is no JSON reads as null, whose members all read as "null"
        Tavolen::JSON::Value value = Tavolen::JSON::parse(subscription->c_str(), subscription->size());
        std::string endpoint;
        try {
            Tavolen::WebPush::Subscription checked(value);
            endpoint = checked.endpoint().text();
        } catch (std::exception const& error) {
            throw Refusal(std::string("subscription refused: ") + error.what());
        }
        // the server posts to this address: only over TLS
        if (strncasecmp(endpoint.c_str(), "https://", 8) != 0) throw Refusal("subscription endpoint is not https");
        Transaction transaction(database);
        Statement statement(&database, Database::q_insert_notification_subscription);
        // whole seconds: the column is an integer
        statement << *name << *subscription << static_cast<int64_t>(std::time(nullptr));
        // a subscription joins the list at the next load of the notifications part
        return transaction.store(statement, UpdateFlag(), 0);
    });
}

} // namespace Web

namespace Web {

void handle_post_test_notification(Context* context, Connection& connection, Header const&,
                                   Variables const& posted) {
    auto reading = admit(connection, "POST", "/testnotification", posted);
    if (!reading) return;
    Variables const& variables = reading->variables();
    char const* payload = variables.get("payload");
    if (!payload || !*payload || std::strlen(payload) > maxTestPayload) return connection.close(400);
    Host* host = context->host();
    // the sender, its client and the subscriptions live on the main loop; a push that
    // fails is logged by the sender, the client learns nothing of it
    context->application([host, text = std::string(payload)](Application*) {
        if (Notifications::Context* notifications = host->notifications()) notifications->send(text);
    });
    connection.close(200);
}

} // namespace Web
