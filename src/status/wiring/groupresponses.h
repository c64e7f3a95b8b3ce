#pragma once
// The response rules of the domain groups as the tree uses them: each group's pattern
// list (`GroupResponses`, the group's `ResponsePatterns`), and the one `ResponseApplier`
// through which connection slots match a failing reply against the list of the group
// they deliver to and apply the actions of the matched rules (pauses and suppressions
// through the saver). Lists are made and refreshed on the main loop; `match`, `apply`
// and `ids` run on the slots' worker threads.
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include "status/groups/domaingroup.h"
#include "status/groups/groupnode.h"
#include "status/groups/patterns.h"
#include "status/route/pipeowners.h"

namespace Database {
class Saver;
}

namespace Status {

class ResponseApplier : public PipePatterns {
public:
    explicit ResponseApplier(Database::Saver* saver) : saver_(saver) {}

    void apply(Responses::Matches const& matches, Result::Failure& failure, Email::Message& message) const override;
    std::vector<std::uint32_t> ids(Responses::Matches const& matches) const override;
    std::shared_ptr<Responses::Matches const> match(DomainGroup const* group, Tavolen::Dns::IpAddress const& local,
                                                    char const* text) const override;

    // a group's list joins and leaves (main loop)
    void enroll(DomainGroup const* group, std::shared_ptr<Patterns const> patterns);
    void withdraw(DomainGroup const* group);

private:
    Database::Saver* saver_;
    mutable std::mutex mutex_;
    std::unordered_map<DomainGroup const*, std::shared_ptr<Patterns const>> lists_;
};

class GroupResponses : public DomainGroup::ResponsePatterns {
public:
    // made from the group's constructor on: the group answers `holds` already
    GroupResponses(ResponseApplier* applier, DomainGroup const* group,
                   std::shared_ptr<Responses::Settings const> const& settings);
    ~GroupResponses() override;
    void refresh(Responses::Settings const& settings) override { patterns_->refresh(settings); }
    Patterns const& patterns() const { return *patterns_; }

private:
    // the group's names, as the list asks for them
    class Names : public GroupDomains {
    public:
        explicit Names(DomainGroup const* group) : group_(group) {}
        bool holds(Tavolen::Dns::Hostname const& domain) const override { return group_->holds(domain); }

    private:
        DomainGroup const* group_;
    };

    ResponseApplier* applier_;
    DomainGroup const* group_;
    Names names_;
    std::shared_ptr<Patterns> patterns_;
};

} // namespace Status
