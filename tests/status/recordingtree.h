/*
 * Lets a test run a root against registries that do no work of their own and then read back what
 * the root asked of them. The factory methods hand out small registry objects that point back to
 * one RecordingRegistries, which holds the shared log, the answers set by the test and the groups.
 * Pools, senders and remote IPs write lines to that log, as do the refreshes and releases of
 * groups. Looking up a group writes no line there: it builds a text key and returns the group
 * stored under it, and that group records its own joins, leaves and messages. Simple queries are
 * answered from the test's sets or with fixed values and leave no trace.
 */
#pragma once
// Recording registries for a root: every call that reaches the domain groups, pools,
// sending addresses and remote IPs is one line of a shared log, and the group registry
// hands out recording groups keyed by what they were asked for.
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>
#include "dns/core/ip.h"
#include "email/message/message.h"
#include "status/root/domain.h"
#include "status/root/registries.h"
#include "status/core/tag.h"

namespace StatusTest {

using Log = std::vector<std::string>;

// The returned string copies the characters before the temporary Printable is destroyed, so the
// result stays valid.
inline std::string text(Tavolen::Dns::IpAddress const& address) { return DNS::Printable(address).data(); }

// Keeps its calls apart from the shared log, so a test inspects one group at a time. Messages are
// held by shared pointer and live at least as long as the group. The two lists do not run in
// parallel, since joins and leaves add a call but no message.
class RecordingGroup : public Status::MemberGroup {
public:
    explicit RecordingGroup(std::string key) : key(std::move(key)) {}
    void add(Status::Domain* domain) override { calls.push_back(std::string("join ") + domain->hostname().ascii()); }
    void remove(Status::Domain* domain, bool) override {
        calls.push_back(std::string("leave ") + domain->hostname().ascii());
    }
    // The flag picks the first word: a message for example.org is logged as "root example.org"
    // when beforeRoot is set and as "queue example.org" otherwise.
    void add(Status::Domain* domain, std::shared_ptr<Email::Message> const& message, bool beforeRoot) override {
        calls.push_back(std::string(beforeRoot ? "root " : "queue ") + domain->hostname().ascii());
        messages.push_back(message);
    }
    // Logs no domain, unlike add; the message itself is found at the end of messages.
    void requeue(Status::Domain*, std::shared_ptr<Email::Message> const& message, bool) override {
        calls.push_back("requeue");
        messages.push_back(message);
    }
    bool addresses() const override { return true; }
    uint64_t queued() const override { return 0; }
    // Empty unless the test fills names, which is public for that purpose.
    std::set<Tavolen::Dns::Hostname> const& servers() const override { return names; }

    std::string key;
    std::vector<std::string> calls;
    std::vector<std::shared_ptr<Email::Message>> messages;
    std::set<Tavolen::Dns::Hostname> names;
};

class RecordingRegistries : public Status::Registries {
public:
    class Groups : public Status::GroupRegistry {
    public:
        explicit Groups(RecordingRegistries* owner) : owner_(owner) {}
        Status::MemberGroup* get(Tavolen::Dns::Hostname const&, Identifier::MX const& mx,
                                 Identifier::Ips const& ips) override {
            std::string key = "dns";
            for (auto const& server : mx.mxs.servers) key += std::string(" ") + server.name.ascii();
            if (mx.mxs.servers.empty())
                for (auto const& entry : ips.entries) key += " " + text(entry.ip);
            return owner_->group(key);
        }
        Status::MemberGroup* get(Tavolen::Dns::Hostname const&, Local::RemoteIps const& addresses) override {
            std::string key = "override";
            for (auto const& ip : addresses) key += " " + text(ip);
            return owner_->group(key);
        }
        // Here the name is part of the key, so two domains failing with the same error get
        // separate groups. The error appears as its number, as in "error example.org 3".
        Status::MemberGroup* get(Tavolen::Dns::Hostname const& name, Tavolen::Dns::Error error) override {
            return owner_->group(std::string("error ") + name.ascii() + " " + std::to_string(int(error)));
        }
        void refresh(Local::IpRangeGroups const&) override { log("groups iprangegroups"); }
        void refresh(Local::MxPatternGroups const&) override { log("groups mxpatterngroups"); }
        void refresh(Capacity::Settings const&) override { log("groups capacities"); }
        void refresh(Local::Pauses const&) override { log("groups pauses"); }
        void refresh(Local::Errors const&) override { log("groups errors"); }
        void refresh(Responses::Settings const&) override { log("groups responses"); }
        void runqueues() override { log("groups runqueues"); }
        void release(bool all) override { log(all ? "groups release all" : "groups release"); }
        void release(Status::Tag const& tag) override { log(std::string("groups release ") + tag.text()); }

    private:
        void log(std::string line) { owner_->log.push_back(std::move(line)); }
        RecordingRegistries* owner_;
    };

    class Pools : public Status::PoolRegistry {
    public:
        explicit Pools(RecordingRegistries* owner) : owner_(owner) {}
        void refresh(Local::Pools const&) override { owner_->log.push_back("pools pools"); }
        void refresh(Local::Pauses const&) override { owner_->log.push_back("pools pauses"); }
        void refresh(Local::Errors const&) override { owner_->log.push_back("pools errors"); }
        // True only for names the test put into poolNames; by number, only pool 0 exists.
        bool exists(char const* name) const override { return owner_->poolNames.count(name) != 0; }
        bool exists(int32_t id) const override { return id == 0; }
        void node(int32_t id, Tavolen::Dns::IpAddress const& remote) override {
            owner_->log.push_back("pools node " + std::to_string(id) + " " + text(remote));
        }
        void release(bool all) override { owner_->log.push_back(all ? "pools release all" : "pools release"); }
        void release(Status::Tag const& tag) override { owner_->log.push_back(std::string("pools release ") + tag.text()); }

    private:
        RecordingRegistries* owner_;
    };

    class Senders : public Status::SenderRegistry {
    public:
        explicit Senders(RecordingRegistries* owner) : owner_(owner) {}
        // No sending address is ever found, and there is no fallback either, so callers get null
        // from both.
        Status::Mta* find(DNS::Ip const&) const override { return nullptr; }
        Status::Mta* fallback() const override { return nullptr; }
        void refresh(LocalIps const&) override { owner_->log.push_back("senders localips"); }
        void refresh(Local::Names const&) override { owner_->log.push_back("senders names"); }
        void refresh(Local::ExternalMtas const&) override { owner_->log.push_back("senders externalmtas"); }
        void refresh(Local::Pauses const&) override { owner_->log.push_back("senders pauses"); }
        void refresh(Local::Errors const&) override { owner_->log.push_back("senders errors"); }
        // Compares text, so entries in the active set must be spelled the way text() prints an
        // address.
        bool active(Tavolen::Dns::IpAddress const& address) const override {
            return owner_->active.count(text(address)) != 0;
        }
        std::shared_ptr<Status::MtaInfo> info(Status::Mta const*) const override { return nullptr; }
        void norecipient(Status::Mta*, Status::Tags const&) override { owner_->log.push_back("senders norecipient"); }
        void node(Tavolen::Dns::IpAddress const& local, Tavolen::Dns::IpAddress const& remote) override {
            owner_->log.push_back("senders node " + text(local) + " " + text(remote));
        }
        void release(bool all) override { owner_->log.push_back(all ? "senders release all" : "senders release"); }
        void release(Status::Tag const& tag) override {
            owner_->log.push_back(std::string("senders release ") + tag.text());
        }

    private:
        RecordingRegistries* owner_;
    };

    class Ips : public Status::IpRegistry {
    public:
        explicit Ips(RecordingRegistries* owner) : owner_(owner) {}
        // Logs the request and returns null, so a test sees which addresses were asked for but
        // gets no node to work with.
        Status::Ip* get(Tavolen::Dns::IpAddress const& address) override {
            owner_->log.push_back("ips get " + text(address));
            return nullptr;
        }
        void refresh(Local::Pauses const&) override { owner_->log.push_back("ips pauses"); }

    private:
        RecordingRegistries* owner_;
    };

    // The root is not used. The caller owns the returned registry, but that registry keeps a plain
    // pointer to this object, which must therefore outlive it. Registries made by repeated calls
    // write to the same log and share the same groups.
    std::unique_ptr<Status::IpRegistry> ips(Status::Root*) override { return std::make_unique<Ips>(this); }
    std::unique_ptr<Status::GroupRegistry> groups(Status::Root*) override { return std::make_unique<Groups>(this); }
    std::unique_ptr<Status::PoolRegistry> pools(Status::Root*) override { return std::make_unique<Pools>(this); }
    std::unique_ptr<Status::SenderRegistry> senders(Status::Root*) override { return std::make_unique<Senders>(this); }

    // Creates the group on first use and returns the same one for the same key afterwards. The map
    // owns it through a unique_ptr, so the returned pointer stays valid while further groups are
    // added.
    RecordingGroup* group(std::string const& key) {
        auto& slot = groups_[key];
        if (!slot) slot = std::make_unique<RecordingGroup>(key);
        return slot.get();
    }
    // Never creates a group, so null tells a test that nothing asked for this key.
    RecordingGroup* find(std::string const& key) {
        auto found = groups_.find(key);
        return found == groups_.end() ? nullptr : found->second.get();
    }

    Log log;
    std::set<std::string> active;
    std::set<std::string> poolNames;

private:
    std::map<std::string, std::unique_ptr<RecordingGroup>> groups_;
};

} // namespace StatusTest
