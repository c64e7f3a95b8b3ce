#include "status/wiring/treesaver.h"
#include "database/saver.h"
#include "status/mtas/mta.h"
#include "status/mtas/mtas.h"

namespace Status {

void TreeSaver::feed(Mtas& mtas) {
    mtas([this](Mta& mta) { mta.save(this); });
}

void TreeSaver::flush() { saver_->flush(); }

void TreeSaver::error(unsigned long id, unsigned long count) { saver_->error(id, count); }

void TreeSaver::ip(Tavolen::Dns::IpAddress const& address) { saver_->ip(address); }

void TreeSaver::state(Tavolen::Dns::IpAddress const& local, Tavolen::Dns::Hostname const& domain, unsigned long day) {
    saver_->state(local, domain, day);
}

void TreeSaver::state(Tavolen::Dns::IpAddress const& local, Tavolen::Dns::Hostname const& domain) {
    saver_->state(local, domain);
}

} // namespace Status
