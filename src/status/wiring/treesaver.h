#pragma once
// The saving part of the delivery tree's periodic work: every active sending address
// hands its run-time facts (error-rule hits, the address itself, and through its nodes
// the capacity-schedule states) to the database saver, then the saver's flush starts.
// The flush also advances the stored schedule days once a UTC day; the next reload of
// the capacity settings brings the new day to the nodes. The root's tick drives it
// (`WiredTick`, at most once per 5 s). Main loop only.
#include "status/mtas/mtatree.h"
#include "status/node/schedule.h"

namespace Database {
class Saver;
}

namespace Status {

class Mtas;

class TreeSaver : public MtaSaver, public StateSink {
public:
    // the saver must outlive this object
    explicit TreeSaver(Database::Saver* saver) : saver_(saver) {}
    ~TreeSaver() override = default;

    // every active sending address saves, then the flush starts (when none runs)
    void save(Mtas& mtas) {
        feed(mtas);
        flush();
    }
    // every active sending address saves
    void feed(Mtas& mtas);
    // the saver's flush starts (when none runs)
    void flush();
    Database::Saver* saver() const { return saver_; }

    // MtaSaver
    void error(unsigned long id, unsigned long count) override;
    void ip(Tavolen::Dns::IpAddress const& address) override;
    // StateSink
    void state(Tavolen::Dns::IpAddress const& local, Tavolen::Dns::Hostname const& domain, unsigned long day) override;
    void state(Tavolen::Dns::IpAddress const& local, Tavolen::Dns::Hostname const& domain) override;

private:
    Database::Saver* saver_;
};

} // namespace Status
