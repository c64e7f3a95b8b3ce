/*
 * Turns callbacks of the resolver front end into plain text lines, so that a test can compare
 * whole outcomes as strings. In Recorder the typed overloads format their records or exception and
 * pass the text down through result() or error() to record(). There the line joins the reports,
 * the test's hook runs, and the loop is stopped once enough lines are in. KindOnly stands apart:
 * it keeps its own list and stops nothing, so its user has to end the loop.
 */
#pragma once
// A handler of the resolver front end that writes every report as one line of
// text, for the tests to compare.
#include <functional>
#include <sstream>
#include <string>
#include <vector>
#include "dns/resolver/handler.h"
#include "dns/resolver/ipaddress.h"
#include "dns/resolver/resources.h"

namespace Testing {

// The using-declarations in the class are needed because overriding some overloads of onResolved
// and onError would otherwise hide the remaining ones of the base.
class Recorder : public Tavolen::Dns::Handler {
public:
    // An empty function is accepted: record() tests stop_ before it calls it.
    explicit Recorder(std::function<void()> stop) : stop_(std::move(stop)) {}

    std::vector<std::string> reports;
    // the loop stops once this many reports are in
    std::size_t wanted = 1;
    // called with the name after a result is recorded (it may throw)
    std::function<void(std::string const&)> throwing;
    // called after every report
    std::function<void()> onReport;
    // the texts that the TLSA report passed
    char const* tlsaHost = nullptr;
    // Both are the bare pointers as passed, not copies, so they can be read only while the texts
    // behind them live. They stay null until a TLSA answer, or a plain Exception for a TLSA
    // lookup, sets them.
    char const* tlsaProtocol = nullptr;

    using Tavolen::Dns::Handler::onError;
    using Tavolen::Dns::Handler::onResolved;

    void onResolved(char const* name, Tavolen::Dns::IpAddresses&& addresses) override {
        std::ostringstream out;
        for (std::size_t i = 0; i < addresses.size(); ++i)
            out << (i ? ", " : "") << addresses[i] << "/" << addresses.ttl(i);
        result("ips", name, out.str());
    }
    void onResolved(char const* name, Tavolen::Dns::MxRecords&& records) override {
        std::ostringstream out;
        // The write position is 0 until something is written, so the first record gets no
        // separator. Two records give "10 a.example, 20 b.example"; none leave the line ending
        // after the colon and its space.
        for (auto const& r : records) out << (out.tellp() ? ", " : "") << r.preference() << " " << r.target();
        result("mx", name, out.str());
    }
    void onResolved(char const* name, Tavolen::Dns::NsRecords&& records) override {
        std::ostringstream out;
        for (auto const& r : records) out << (out.tellp() ? ", " : "") << r.target();
        result("ns", name, out.str());
    }
    void onResolved(char const* name, Tavolen::Dns::CnameRecords&& records) override {
        std::ostringstream out;
        for (auto const& r : records) out << (out.tellp() ? ", " : "") << r.target();
        result("cname", name, out.str());
    }
    void onResolved(char const* name, Tavolen::Dns::TxtRecords&& records) override {
        std::ostringstream out;
        // Pointer and length are used so that a zero byte inside the text does not cut it short.
        // The bar separates texts because a comma may well be part of one.
        for (auto const& r : records) out << (out.tellp() ? " | " : "") << std::string(r.data(), r.size());
        result("txt", name, out.str());
    }
    void onResolved(char const* name, Tavolen::Dns::SpfRecords&& records) override {
        std::ostringstream out;
        for (auto const& r : records) out << (out.tellp() ? " | " : "") << std::string(r.terms(), r.termsSize());
        result("spf", name, out.str());
    }
    void onResolved(char const* name, Tavolen::Dns::ARecords&& records) override {
        std::ostringstream out;
        for (auto const& r : records) out << (out.tellp() ? ", " : "") << DNS::Ip(r.address());
        result("a", name, out.str());
    }
    void onResolved(char const* name, Tavolen::Dns::AaaaRecords&& records) override {
        std::ostringstream out;
        for (auto const& r : records) out << (out.tellp() ? ", " : "") << DNS::Ip(r.address());
        result("aaaa", name, out.str());
    }
    void onResolved(char const* name, Tavolen::Dns::CaaRecords&& records) override {
        std::ostringstream out;
        // The cast makes the flags print as a number; an 8-bit type would go into the stream as a
        // character.
        for (auto const& r : records)
            out << (out.tellp() ? ", " : "") << int(r.flags()) << " " << r.tag() << " " << r.value();
        result("caa", name, out.str());
    }
    void onResolved(char const* name, Tavolen::Dns::DmarcRecords&& records) override {
        std::ostringstream out;
        for (auto const& r : records) out << (out.tellp() ? ", " : "") << "p" << r.policy();
        result("dmarc", name, out.str());
    }
    void onResolved(char const* domain, char const* selector, Tavolen::Dns::DkimRecords&& records) override {
        std::ostringstream out;
        for (auto const& r : records) out << (out.tellp() ? ", " : "") << "k=" << r.keyType() << " p=" << r.publicKey();
        // Goes straight to record() because the key has two parts, so the throwing hook does not
        // run for DKIM, nor for TLSA below.
        record(std::string("dkim ") + domain + " " + selector + ": " + out.str());
    }
    void onResolved(char const* host, unsigned short port, char const* protocol,
                    Tavolen::Dns::TlsaRecords&& records) override {
        // Set before record(), so that onReport and the stop callback already see them.
        tlsaHost = host;
        tlsaProtocol = protocol;
        std::ostringstream out;
        // Writes the size of the data in place of its bytes: usage 3, selector 1, matching 1 with
        // 32 authenticated bytes reads "3 1 1 32 ad".
        for (auto const& r : records)
            out << (out.tellp() ? ", " : "") << int(r.usage()) << " " << int(r.selector()) << " "
                << int(r.matching()) << " " << r.data().size() << (r.authenticated() ? " ad" : "");
        record(std::string("tlsa ") + host + " " + std::to_string(port) + " " + protocol + ": " + out.str());
    }

    // error() takes the base type, so the word passed here is the one trace in the report of which
    // overload was called.
    void onError(char const* name, Tavolen::Dns::Exception const& e) override { error(name, "exception", e); }
    void onError(char const* name, Tavolen::Dns::RcodeException const& e) override { error(name, "rcode", e); }
    void onError(char const* name, Tavolen::Dns::TimeoutException const& e) override { error(name, "timeout", e); }
    void onError(char const* domain, char const* selector, Tavolen::Dns::Exception const& e) override {
        error(std::string("dkim error ") + domain + " " + selector, "exception", e);
    }
    void onError(char const* domain, char const* selector, Tavolen::Dns::RcodeException const& e) override {
        error(std::string("dkim error ") + domain + " " + selector, "rcode", e);
    }
    void onError(char const* domain, char const* selector, Tavolen::Dns::TimeoutException const& e) override {
        error(std::string("dkim error ") + domain + " " + selector, "timeout", e);
    }
    void onError(char const* host, unsigned short port, char const* protocol,
                 Tavolen::Dns::Exception const& e) override {
        tlsaHost = host;
        tlsaProtocol = protocol;
        error(std::string("tlsa error ") + host + " " + std::to_string(port) + " " + protocol, "exception", e);
    }
    void onError(char const* host, unsigned short port, char const* protocol,
                 Tavolen::Dns::RcodeException const& e) override {
        error(std::string("tlsa error ") + host + " " + std::to_string(port) + " " + protocol, "rcode", e);
    }
    void onError(char const* host, unsigned short port, char const* protocol,
                 Tavolen::Dns::TimeoutException const& e) override {
        error(std::string("tlsa error ") + host + " " + std::to_string(port) + " " + protocol, "timeout", e);
    }

private:
    // The throwing hook comes last: the line is stored and the loop told to stop before an
    // exception can leave the handler.
    void result(char const* what, char const* name, std::string const& values) {
        record(std::string(what) + " " + name + ": " + values);
        if (throwing) throwing(name);
    }
    void error(std::string const& name, char const* form, Tavolen::Dns::Exception const& e) {
        std::string key = name.rfind("dkim error", 0) == 0 || name.rfind("tlsa error", 0) == 0 ? name : "error " + name;
        record(key + " " + form + " " + std::to_string(int(e.type())) + " " + e.what());
    }
    void record(std::string line) {
        reports.push_back(std::move(line));
        // The hook runs before the count is compared, so it can still change wanted for this very
        // report.
        if (onReport) onReport();
        // At or above the mark, each further report calls stop again: with wanted at 3, the third
        // and the fourth both do.
        if (reports.size() >= wanted && stop_) stop_();
    }

    std::function<void()> stop_;
};

// Overrides only the kind-and-message form of the errors by name.
class KindOnly : public Tavolen::Dns::Handler {
public:
    std::vector<std::string> reports;

    using Tavolen::Dns::Handler::onError;
    // Yields the name, the number of the kind and the message, separated by spaces.
    void onError(char const* name, Tavolen::Dns::Error error, char const* message) override {
        reports.push_back(std::string(name) + " " + std::to_string(int(error)) + " " + message);
    }
};

} // namespace Testing
