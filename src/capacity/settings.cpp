/*
 * Reads capacity settings from rows and combines them in three ways. The two-argument constructors
 * join two settings, taking the smaller limit but the longer time-out; assign lays one setting
 * over another; update makes a live setting equal to another in place. A Setting hands each of
 * these down to its two Elements, its Connection and maxqueue, and keeps in ids the rows it came
 * from. The field tables drive the loops, so a new field belongs in its table or it is neither
 * read, joined nor compared.
 */
#include "capacity/settings.h"
#include "capacity/securitywords.h"
#include <strings.h>
#include "sql/core/rows.h"

namespace Capacity {

namespace {

int readInt(Tavolen::Sql::Row const& row, char const* name) { return static_cast<int>(row[name]); }
double readReal(Tavolen::Sql::Row const& row, char const* name) { return static_cast<double>(row[name]); }
// Keeps the low eight bits, one for each switch: 0x160 would give 0x60.
std::uint8_t readByte(Tavolen::Sql::Row const& row, char const* name) {
    return static_cast<std::uint8_t>(static_cast<unsigned long>(row[name]) & 0xFF);
}

// the shorter of two times where 0 is unset
double shorter(double a, double b) {
    if (a == 0.0) return b;
    if (b == 0.0) return a;
    return a < b ? a : b;
}

} // namespace

// 0 means unset, so it must not win as the smaller number: 0 and 50 give 50, 20 and 50 give 20,
// and two unset sides stay 0.
Fallthrough<int> merge(Fallthrough<int> const& a, Fallthrough<int> const& b) {
    int x = a.get(), y = b.get();
    if (x == 0) return y;
    if (y == 0) return x;
    return x < y ? x : y;
}

// Element

Element::Field const Element::fields[6] = {
    {"maxmessages", &Element::maxmessages}, {"maxbytes", &Element::maxbytes},
    {"maxconnects", &Element::maxconnects}, {"maxconnections", &Element::maxconnections},
    {"maxidle", &Element::maxidle},         {"maxconnecting", &Element::maxconnecting},
};

// The scope is the column's prefix: "ip" and "maxidle" read ip_maxidle.
int Element::locate(Tavolen::Sql::Row const& row, std::string const& scope, std::string const& name) {
    return static_cast<int>(row[scope + "_" + name]);
}

Element::Element(Tavolen::Sql::Row const& row, std::string const& scope) {
    for (auto const& field : fields) this->*field.member = locate(row, scope, field.name);
}

Element::Element(Element const& a, Element const& b) {
    for (auto const& field : fields) this->*field.member = merge(a.*field.member, b.*field.member);
}

void Element::assign(Element const& other) {
    for (auto const& field : fields) (this->*field.member).assign(other.*field.member);
}

bool Element::operator==(Element const& other) const {
    for (auto const& field : fields)
        if (this->*field.member != other.*field.member) return false;
    return true;
}

// Security

Security::Security(std::string const& name) : mode_(CASCADE) {
    // No word leaves the mode at CASCADE, which merge and Connection::assign pass over in favour
    // of the other side.
    if (name.empty()) return;
    // the levels 0 to 3 of the vocabulary are the modes NEVER to VERIFIED
    if (auto level = securityLevel(name)) {
        // Holds only while the modes are numbered in the order of the levels: "required" has level
        // 2 and becomes NEVER + 2, which is ALWAYS.
        mode_.store(NEVER + *level);
        return;
    }
    // a word that is not known never weakens a demand: TLS is demanded
    mode_.store(ALWAYS);
    // The mode alone looks like a plain "always"; this mark tells the two apart.
    unknown_ = true;
}

// Synonyms come back as one name: "required" reads "always" and "optional" reads "opportunistic".
// "cascade" is for display, since the constructor knows CASCADE by the empty text and would take
// that word as unknown.
char const* Security::name() const {
    switch (mode()) {
    case CASCADE: return "cascade";
    case NEVER: return "never";
    case ALWAYS: return "always";
    case VERIFIED: return "verified";
    default: return "opportunistic";
    }
}

// The stronger demand wins, by the higher mode number: NEVER and ALWAYS give ALWAYS. CASCADE is
// settled first, so its own number never takes part in the comparison.
Security Security::merge(Security const& a, Security const& b) {
    int x = a.mode(), y = b.mode();
    if (x == CASCADE) return Security(y);
    if (y == CASCADE) return Security(x);
    return Security(x > y ? x : y);
}

// Connection

Connection::IntField const Connection::limits[3] = {
    {"connection_maxmessages", &Connection::connection_maxmessages},
    {"connection_maxbytes", &Connection::connection_maxbytes},
    {"connection_minmessages", &Connection::connection_minmessages},
};

// Each name is both the column and the JSON member, and Json writes in table order, placing
// connection_minmessages right after connection_maxidletime. Reordering the entries reorders the
// JSON.
Connection::TimeField const Connection::times[3] = {
    {"connection_maxidletime", &Connection::connection_maxidletime},
    {"connection_offlinetime", &Connection::connection_offlinetime},
    {"connection_featurestime", &Connection::connection_featurestime},
};

// Kept apart from the times because they join by the opposite rule, and because Setting gives them
// all one default in a loop.
Connection::TimeField const Connection::timeouts[17] = {
    {"timeout_connect", &Connection::timeout_connect},
    {"timeout_intro", &Connection::timeout_intro},
    {"timeout_ehlo", &Connection::timeout_ehlo},
    {"timeout_helo", &Connection::timeout_helo},
    {"timeout_starttls", &Connection::timeout_starttls},
    {"timeout_authplain", &Connection::timeout_authplain},
    {"timeout_authlogin", &Connection::timeout_authlogin},
    {"timeout_authusername", &Connection::timeout_authusername},
    {"timeout_authpassword", &Connection::timeout_authpassword},
    {"timeout_authcram", &Connection::timeout_authcram},
    {"timeout_authresponse", &Connection::timeout_authresponse},
    {"timeout_mailfrom", &Connection::timeout_mailfrom},
    {"timeout_rcptto", &Connection::timeout_rcptto},
    {"timeout_data", &Connection::timeout_data},
    {"timeout_message", &Connection::timeout_message},
    {"timeout_rset", &Connection::timeout_rset},
    {"timeout_tls", &Connection::timeout_tls},
};

// Flags takes the mask first and the value bits second; both are bytes, so swapping them would
// still compile.
Connection::Connection(Tavolen::Sql::Row const& row) : security(row["security"].str()), flags(readByte(row, "meaningful"), readByte(row, "flags")) {
    for (auto const& field : limits) this->*field.member = readInt(row, field.name);
    for (auto const& field : times) this->*field.member = readReal(row, field.name);
    for (auto const& field : timeouts) this->*field.member = readReal(row, field.name);
}

Connection::Connection(Connection const& a, Connection const& b)
    : security(Security::merge(a.security, b.security)), flags(Flags::merge(a.flags, b.flags)) {
    for (auto const& field : limits) this->*field.member = merge(a.*field.member, b.*field.member);
    for (auto const& field : times) this->*field.member = shorter(a.*field.member, b.*field.member);
    // Here the longer wait wins: 10 and 60 give 60. An unset 0 needs no case of its own, as any
    // positive time exceeds it.
    for (auto const& field : timeouts) {
        double x = a.*field.member, y = b.*field.member;
        this->*field.member = x > y ? x : y;
    }
}

void Connection::assign(Connection const& other) {
    for (auto const& field : limits) (this->*field.member).assign(other.*field.member);
    for (auto const& field : times) (this->*field.member).assign(other.*field.member);
    for (auto const& field : timeouts) (this->*field.member).assign(other.*field.member);
    // Without this test a CASCADE on the other side would wipe out the demand held here.
    if (other.security.isSet()) security = other.security;
    flags.assign(other.flags);
}

// Unlike assign, this copies unset values too, so a limit cleared in the other is cleared here. Of
// the switches only the value bits are taken; Setting::update adds the mask.
void Connection::reset(Connection const& other) {
    for (auto const& field : limits) this->*field.member = other.*field.member;
    for (auto const& field : times) this->*field.member = other.*field.member;
    for (auto const& field : timeouts) this->*field.member = other.*field.member;
    security = other.security;
    flags.reset(other.flags);
}

// Times compare exactly, which is enough for values that are read or copied. Switch bits outside
// the mask do not count, by the comparison of Flags.
bool Connection::operator==(Connection const& other) const {
    for (auto const& field : limits)
        if (this->*field.member != other.*field.member) return false;
    for (auto const& field : times)
        if (this->*field.member != other.*field.member) return false;
    for (auto const& field : timeouts)
        if (this->*field.member != other.*field.member) return false;
    return security == other.security && flags == other.flags;
}

// Setting

Setting::Setting(Setting const* wider) {
    // The defaults come first and the wider setting goes over them at the end, so a security mode
    // or switch that it leaves unset keeps the value given here.
    for (Element* element : {&domain, &ip}) {
        element->maxmessages = 0;
        element->maxbytes = 0;
        element->maxconnects = 0;
        element->maxconnections = 10;
        element->maxidle = 10;
        element->maxconnecting = 1;
    }
    connection.connection_maxmessages = 50;
    connection.connection_maxbytes = 0;
    connection.connection_maxidletime = 2.0;
    connection.connection_minmessages = 1;
    connection.connection_offlinetime = 300.0;
    connection.connection_featurestime = 600.0;
    connection.security = Security(Security::OPPORTUNISTIC);
    // every step's time-out 60 s as in the database's columns, the final reply after the
    // content included (a message's own deadline ends that wait earlier)
    for (auto const& field : Connection::timeouts) connection.*field.member = 60.0;
    connection.timeout_connect = 10.0;
    connection.timeout_tls = 5.0;
    // The mask 0xFF sets all eight switches, so none reads as unset. 0x60 is 0x20 + 0x40, bits 6
    // and 7: greylisted_src_ip and greylisted_dst_ip are on, the others off.
    connection.flags = Flags(0xFF, 0x60);
    // a queue holds in memory what one outbox consumer's prefetch window (1000 by
    // default) brings in: those messages are in memory already, and parking them only
    // sends them through the broker and back (at 50, most messages of a busy group did)
    maxqueue = 1000;
    // wider may be null; the plain defaults then stand.
    assign(wider, true);
}

Setting::Setting(Tavolen::Sql::Row const& row)
    : domain(row, "domain"), ip(row, "ip"), connection(row), maxqueue(readInt(row, "maxqueue")),
      ids{static_cast<std::uint32_t>(static_cast<unsigned long>(row["id"]))} {}

Setting::Setting(Setting const& a, Setting const& b)
    : domain(a.domain, b.domain), ip(a.ip, b.ip), connection(a.connection, b.connection), maxqueue(merge(a.maxqueue, b.maxqueue)) {
    appendIds(a.ids);
    appendIds(b.ids);
}

// Drops a repeat only next to its equal: 3, 5 with 5, 7 added gives 3, 5, 7, but adding 3 after
// that appends it again. The list thus keeps the order in which rows were applied.
void Setting::appendIds(std::vector<std::uint32_t> const& more) {
    for (std::uint32_t id : more)
        if (ids.empty() || ids.back() != id) ids.push_back(id);
}

// Without withIds the values change but ids does not name the rows they came from.
void Setting::assign(Setting const* other, bool withIds) {
    if (!other) return;
    domain.assign(other->domain);
    ip.assign(other->ip);
    connection.assign(other->connection);
    maxqueue.assign(other->maxqueue);
    if (withIds) appendIds(other->ids);
}

// Returns whether anything differed. Since ids takes part in the comparison, equal limits that
// come from other rows count as a change too.
bool Setting::update(Setting const& other) {
    if (*this == other) return false;
    domain = other.domain;
    ip = other.ip;
    // The new switch values are stored before the new mask, so a reader in between sees them under
    // the old mask.
    connection.reset(other.connection);
    // the mask is ours to keep in a reset; a live setting also takes the other's mask
    connection.flags.meaningful(other.connection.flags.meaningful());
    maxqueue = other.maxqueue;
    ids = other.ids;
    return true;
}

// ids compares in order as well, so the same rows applied in another order make two settings
// unequal.
bool Setting::operator==(Setting const& other) const {
    return ids == other.ids && domain == other.domain && ip == other.ip && connection == other.connection && maxqueue == other.maxqueue;
}

} // namespace Capacity
