#include "status/wiring/groupresponses.h"
#include "email/message/message.h"
#include "responses/matches.h"
#include "result/error.h"

namespace Status {

void ResponseApplier::apply(Responses::Matches const& matches, Result::Failure& failure,
                            Email::Message& message) const {
    // the document is shared: the actions change the message's own document
    Tavolen::JSON::Value document = message.document();
    Tavolen::JSON::Value& result = failure;
    matches.apply(saver_, failure, message.nextAttempt(), document, result);
}

std::vector<std::uint32_t> ResponseApplier::ids(Responses::Matches const& matches) const {
    std::vector<std::uint32_t> list;
    for (auto const& pattern : matches) list.push_back(pattern->id());
    return list;
}

std::shared_ptr<Responses::Matches const> ResponseApplier::match(DomainGroup const* group,
                                                                 Tavolen::Dns::IpAddress const& local,
                                                                 char const* text) const {
    std::shared_ptr<Patterns const> patterns;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = lists_.find(group);
        if (found != lists_.end()) patterns = found->second;
    }
    if (!patterns) return nullptr;
    return patterns->match(local, text);
}

void ResponseApplier::enroll(DomainGroup const* group, std::shared_ptr<Patterns const> patterns) {
    std::lock_guard<std::mutex> lock(mutex_);
    lists_[group] = std::move(patterns);
}

void ResponseApplier::withdraw(DomainGroup const* group) {
    std::lock_guard<std::mutex> lock(mutex_);
    lists_.erase(group);
}

GroupResponses::GroupResponses(ResponseApplier* applier, DomainGroup const* group,
                               std::shared_ptr<Responses::Settings const> const& settings)
    : applier_(applier), group_(group), names_(group), patterns_(std::make_shared<Patterns>(settings, &names_)) {
    if (applier_) applier_->enroll(group_, patterns_);
}

GroupResponses::~GroupResponses() {
    if (applier_) applier_->withdraw(group_);
}

} // namespace Status
