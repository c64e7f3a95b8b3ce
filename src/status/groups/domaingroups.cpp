#include "status/groups/domaingroups.h"
#include <algorithm>
#include "database/saver.h"
#include "status/core/clock.h"
#include "status/core/errors.h"

namespace Status {

namespace {

class SaverSink : public ErrorSink {
public:
    explicit SaverSink(Database::Saver* saver) : saver_(saver) {}
    void error(uint64_t id, uint64_t hits) override { saver_->error(id, hits); }

private:
    Database::Saver* saver_;
};

} // namespace

DomainGroups::~DomainGroups() {
    errors_.clear();
}

GroupNode* DomainGroups::get(Tavolen::Dns::Hostname const& name, Identifier::ExpirableDomain& domain) {
    for (DomainGroupMatcher* matcher : matchers_)
        if (GroupNode* group = matcher->match(name, domain, true)) return group;
    // not reached: the last matcher always answers
    return matchers_.mxip.create(name, domain);
}

GroupNode* DomainGroups::get(Tavolen::Dns::Hostname const& name, Identifier::MX const& mx, Identifier::Ips const& ips) {
    Identifier::ExpirableDomain domain(mx, ips);
    return get(name, domain);
}

GroupNode* DomainGroups::get(Tavolen::Dns::Hostname const& name, Local::RemoteIps const& addresses) {
    Identifier::ExpirableDomain domain(Identifier::MX(), Identifier::Ips(addresses, name, tree_->clock()->now()));
    return get(name, domain);
}

GroupNode* DomainGroups::get(Tavolen::Dns::Hostname const& name, Tavolen::Dns::Error error) {
    auto found = errors_.find(name);
    if (found != errors_.end()) return found->second.get();
    auto group = tree_->group(name, error);
    GroupNode* result = group.get();
    errors_.emplace(name, std::move(group));
    return result;
}

void DomainGroups::each(std::function<void(GroupNode*)> const& function, bool errors) const {
    for (DomainGroupMatcher* matcher : matchers_)
        for (auto const& group : matcher->groups()) function(group.get());
    if (!errors) return;
    for (auto const& [name, group] : errors_) function(group.get());
}

std::size_t DomainGroups::operator()(std::function<void(GroupNode const&)> const& function) const {
    std::size_t count = 0;
    for (auto const& [name, group] : errors_) {
        function(*group);
        ++count;
    }
    for (DomainGroupMatcher* matcher : matchers_)
        for (auto const& group : matcher->groups()) {
            function(*group);
            ++count;
        }
    return count;
}

void DomainGroups::save(Database::Saver* saver) {
    SaverSink sink(saver);
    save(&sink);
}

void DomainGroups::save(ErrorSink* sink) {
    each(
        [sink](GroupNode* group) {
            for (auto const& block : group->blocks().owned()) {
                uint64_t hits = block.hits;
                block.hits = 0;
                // the running total is the one count the tree keeps on a block besides hits
                const_cast<Error&>(block).occurrences += hits;
                sink->error(block.id, hits);
            }
        },
        true);
}

void DomainGroups::refresh(Local::Pauses const& pauses) {
    each([&](GroupNode* group) { group->refresh(pauses); }, true);
}

void DomainGroups::refresh(Capacity::Settings const& capacities) {
    each([&](GroupNode* group) { group->refresh(capacities); }, true);
}

void DomainGroups::refresh(Local::Errors const& errors) {
    each([&](GroupNode* group) { group->refresh(errors); }, true);
}

void DomainGroups::refresh(Responses::Settings const& responses) {
    each([&](GroupNode* group) { group->refresh(responses); }, false);
}

void DomainGroups::runqueues() {
    each([](GroupNode* group) { group->onExpired(); }, false);
}

// the DNS-error groups' queues let go as well: what they hold would otherwise keep the
// broker's consumers open at the stop
void DomainGroups::release(bool all) {
    each([all](GroupNode* group) { group->release(all); }, true);
}

void DomainGroups::release(Tag const& tag) {
    each([&](GroupNode* group) { group->release(tag); }, true);
}

void DomainGroups::catchup(Watcher* watcher, bool names) {
    each([&](GroupNode* group) { group->catchup(watcher, names); }, true);
}

void DomainGroups::catchup(Watcher* watcher, Tag const& tag, bool names) {
    each([&](GroupNode* group) { group->catchup(watcher, tag, names); }, true);
}

void DomainGroups::notify(Events::Message const& event) const {
    each([&](GroupNode* group) { group->watchers()->notify(event); }, true);
}

void DomainGroups::notify(Tag const& tag, Events::Message const& event) const {
    each([&](GroupNode* group) { group->watchers()->notify(tag, event); }, true);
}

bool DomainGroups::monitored(bool tags) const {
    for (DomainGroupMatcher* matcher : matchers_)
        for (auto const& group : matcher->groups())
            if (group->watchers()->monitored(tags)) return true;
    for (auto const& [name, group] : errors_)
        if (group->watchers()->monitored(tags)) return true;
    return false;
}

std::size_t DomainGroups::cleanup(unsigned long chunk) {
    unsigned long budget = chunk;
    std::size_t removed = 0;
    for (DomainGroupMatcher* matcher : matchers_) {
        std::size_t n = matcher->cleanup(budget);
        budget -= std::min<unsigned long>(budget, n);
        removed += n;
    }
    std::size_t examine = std::min<std::size_t>(errors_.size(), chunk - std::min<std::size_t>(chunk, removed));
    for (std::size_t i = 0; i < examine; ++i) {
        if (position_ == errors_.end()) position_ = errors_.begin();
        GroupNode* group = position_->second.get();
        group->cleanup();
        if (group->used()) {
            ++position_;
            continue;
        }
        position_ = errors_.erase(position_);
        ++removed;
    }
    return removed;
}

} // namespace Status
