/*
 * Owns the server object that the worker pool uses as acceptor, with a fallback for naming local
 * addresses.
 */
#include "application/server/smtpservice.h"
#include "smtp/server/server.h"
#include "status/core/mtainfo.h"

// no local address is known: the session names it by its literal
struct SmtpService::NoAddresses : Status::MtaData {
    std::shared_ptr<Status::MtaInfo> info(Tavolen::Dns::IpAddress const&) const override { return nullptr; }
};

// The server is given a reference to the address data, so none_ is declared first: built before
// the server, destroyed after it.
SmtpService::SmtpService(Config::SMTP const& smtp, Rabbit::Publishers* publishers, Status::MtaData const* state)
    : none_(state ? nullptr : std::make_unique<NoAddresses>()),
      server_(std::make_unique<Smtp::Server>(state ? *state : *none_, smtp, publishers)) {}

SmtpService::~SmtpService() = default;

Threads::Acceptor* SmtpService::acceptor() const { return server_.get(); }
