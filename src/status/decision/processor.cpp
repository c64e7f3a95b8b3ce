#include "status/decision/processor.h"
#include "capacity/settings.h"
#include "dns/names/hostname.h"
#include "email/message/message.h"
#include "result/error.h"
#include "status/decision/cachedsender.h"
#include "status/route/certificate.h"
#include "status/route/cipher.h"
#include "status/core/clock.h"
#include "status/groups/domaingroup.h"
#include "status/core/errors.h"
#include "status/groups/ip.h"
#include "status/mtas/mta.h"
#include "status/mtas/mtatree.h"
#include "status/queue/overflow.h"
#include "status/route/pipe.h"
#include "status/route/pipeowners.h"

namespace Status {

namespace {

// a block's code defers the message (a 4xx reply code) rather than failing it
bool temporary(Tavolen::JSON::Value const& code) {
    switch (code.type()) {
    case fjson_type_int: {
        int64_t value = code.numeric();
        return value >= 400 && value <= 499;
    }
    case fjson_type_double: {
        double value = code.floating();
        return value >= 400 && value <= 499;
    }
    default: return false;
    }
}

// the attempt number of the message's last result (0 without results)
int64_t attempted(Email::Message const& message) {
    auto const& results = message.results().value();
    std::size_t count = results.size();
    if (count == 0) return 0;
    return results.get(int(count - 1)).get("attempt").numeric();
}

} // namespace

Greylisted::Greylisted(Mta const* mta, Ip const* ip) {
    if (mta) this->mta = mta->address();
    if (ip) this->ip = ip->address();
}

Processor::Processor(DecisionTree* tree, Email::Deliverable const& deliverable, Greylisted const& greylisted)
    : tree_(tree), deliverable_(deliverable), greylisted_(greylisted) {
    if (deliverable_.empty()) return;
    tags_ = Tags::of(deliverable_->document());
    if (install(tree_->parking(tags_))) {
        finalize();
        return;
    }
    group_ = tree_->domaingroup(deliverable_);
    // a message whose domain has no group yet stays where it is
    if (!group_) return;
    if (install(group_->parking(tags_))) {
        finalize();
        return;
    }
    if (!checkdns()) return;
    auto const& ips = deliverable_->ips();
    bool over = ips.empty() ? check(tree_->pool(deliverable_->pool())) : check(ips);
    if (!over) finalize();
}

double Processor::now() const { return tree_->clock()->now(); }

Error const* Processor::active(Errors const& errors, Tags const& tags) {
    if (!errors.nodewide().empty()) return errors.nodewide().front();
    if (tags.empty()) return nullptr;
    for (auto const& [tag, error] : errors.tagged())
        for (auto const& carried : tags)
            if (carried == tag) return error;
    return nullptr;
}

// --- parking and blocks

bool Processor::install(Overflow* overflow) {
    if (!overflow) return false;
    if (addresses_ == 0) {
        overflow_ = overflow;
        parkingQueue_ = nullptr;
    }
    return true;
}

bool Processor::install(ParkingQueue* queue) {
    if (!queue) return false;
    if (addresses_ == 0) {
        parkingQueue_ = queue;
        overflow_ = nullptr;
    }
    return true;
}

bool Processor::installNode(Overflow* overflow) {
    if (!overflow) return false;
    if (nodes_ == 0) {
        overflow_ = overflow;
        parkingQueue_ = nullptr;
    }
    return true;
}

void Processor::examineAddress() {
    if (addresses_++ == 0) overflow_ = nullptr, parkingQueue_ = nullptr;
}

void Processor::examineNode() {
    if (nodes_++ == 0) overflow_ = nullptr, parkingQueue_ = nullptr;
}

bool Processor::install(Error const* block, DecisionNode* node) {
    if (!block) return false;
    if (!block_) {
        block_ = block;
        blockedNode_ = node;
    }
    return true;
}

void Processor::install(Score const& score, DecisionNode* node, DecisionRoute* route) {
    if (!score.beats(score_)) return;
    score_.kind = score.kind;
    score_.time = score.time;
    score_.order = score.order;
    score_.connection = score.connection;
    bestNode_ = node;
    bestRoute_ = route;
}

// --- the checks

bool Processor::checkdns() {
    bool reported = false;
    switch (group_->error()) {
    case Tavolen::Dns::NxDomain: reported = report(Result::State::dns, Result::LOOKUP_NO_DOMAIN, true); break;
    case Tavolen::Dns::Temporary: reported = report(Result::State::dns, Result::LOOKUP_TEMPORARY, false); break;
    default:
        if (!group_->addresses()) reported = report(Result::State::dns, Result::LOOKUP_NO_ADDRESS, true);
        break;
    }
    if (!reported) return true;
    group_->noip(tags_);
    return false;
}

bool Processor::check(Email::Ips const& ips) {
    if (greylisted_.mta && ips.contains(*greylisted_.mta)) preferred_ = greylisted_.mta;
    Error const* fallback = active(group_->errors(), tags_);
    if (!fallback && tree_->errors()) fallback = active(*tree_->errors(), tags_);
    // sending addresses passed over only for their IP version: none of the target's
    std::size_t otherVersion = 0;
    for (std::size_t i = 0; i < ips.size(); ++i) {
        DecisionSender* sender = tree_->mta(ips[i]);
        if (!sender) continue;
        if (preferred_ && sender->address() != *preferred_) continue;
        if (!sender->usable(deliverable_, false)) continue;
        if (!group_->supports(sender->address().version())) {
            ++otherVersion;
            continue;
        }
        DecisionPool* pool = sender->pool();
        if (pool) {
            if (install(pool->parking(tags_))) continue;
            DecisionPoolNode* poolnode = pool->domaingroup(group_);
            if (poolnode && install(poolnode->parking(tags_))) continue;
        }
        if (install(sender->parking(tags_))) continue;
        examineAddress();
        Error const* block = active(sender->errors(), tags_);
        if (!block && pool) block = active(pool->errors(), tags_);
        if (!block) block = fallback;
        DecisionNode* node = sender->domaingroup(group_);
        if (node && check(node, block)) return true;
    }
    if (addresses_ != 0 || parking()) return false;
    group_->noip(tags_);
    return report(Result::State::bind, otherVersion != 0 ? Result::LOOKUP_VERSION_MISMATCH : Result::NO_SOURCE_IP,
                  !group_->retryBindErrors());
}

bool Processor::check(DecisionPool* pool) {
    if (!pool) return report(Result::State::bind, Result::NO_POOL, !group_->retryBindErrors());
    if (install(pool->parking(tags_))) return false;
    DecisionPoolNode* poolnode = pool->domaingroup(group_);
    if (poolnode && install(poolnode->parking(tags_))) return false;
    preferred_ = greylisted_.mta;
    // what the visit reads and counts, held by one reference so that the visit fits
    // in the function without an allocation
    struct {
        Error const* fallback;
        std::size_t otherVersion = 0;
    } visit;
    Error const*& fallback = visit.fallback;
    std::size_t& otherVersion = visit.otherVersion;
    fallback = active(group_->errors(), tags_);
    if (!fallback) fallback = active(pool->errors(), tags_);
    if (!fallback && tree_->errors()) fallback = active(*tree_->errors(), tags_);
    pool->mtas([this, &visit](DecisionSender* sender) {
        if (handedOver_ != 0) return;
        if (preferred_ && sender->address() != *preferred_) return;
        if (!sender->usable(deliverable_, false)) return;
        if (install(sender->parking(tags_))) return;
        if (!group_->supports(sender->address().version())) {
            ++visit.otherVersion;
            return;
        }
        examineAddress();
        Error const* block = active(sender->errors(), tags_);
        if (!block) block = visit.fallback;
        if (DecisionNode* node = sender->domaingroup(group_)) check(node, block);
    });
    if (handedOver_ != 0) return true;
    if (addresses_ != 0 || parking()) return false;
    group_->noip(tags_);
    // no sending address of the target's IP version: the result says so
    return report(Result::State::bind, otherVersion != 0 ? Result::LOOKUP_VERSION_MISMATCH : Result::NO_SOURCE_IP,
                  !group_->retryBindErrors());
}

bool Processor::check(DecisionNode* node, Error const* block) {
    if (installNode(node->parking(tags_))) return false;
    examineNode();
    Error const* own = active(node->errors(), tags_);
    if (!own)
        if (DecisionPoolNode* poolnode = node->pooldomaingroup()) own = active(poolnode->errors(), tags_);
    if (!own) own = block;
    if (install(own, node)) return false;
    // the node and its sender by one reference: the visit fits in the function
    struct {
        DecisionNode* node;
        CachedSender sender;
    } visit{node, CachedSender(*node)};
    node->routes([this, &visit](int preference, DecisionRoute* route) {
        if (handedOver_ != 0) return false;
        if (greylisted_.ip && route->to() != *greylisted_.ip) return true;
        check(visit.node, visit.sender, route, preference);
        return handedOver_ == 0;
    });
    return handedOver_ != 0;
}

bool Processor::check(DecisionNode* node, CachedSender const& sender, DecisionRoute* route, int preference) {
    if (levelSet_ && preference > level_) return false;
    // a route whose own pauses (or its remote IP's) hold the message is passed over
    if (route->paused(false)) return false;
    for (auto const& tag : tags_)
        if (route->paused(tag, false)) return false;
    Capacity::Setting const& setting = sender.capacity();
    auto const& attempts = deliverable_->results().attempts();
    bool remembered = false;
    if (route->offline(setting.connection)) {
        if (auto failure = route->failure()) {
            if (failure->fallback()) return false;
            if (failure->fatal()) {
                if (attempts.contains(route->from(), route->to())) return false;
                route->untried(tags_);
                Result::Failure result(*failure);
                auto matches = route->matches();
                if (PipePatterns const* patterns = tree_->patterns(); patterns && matches)
                    patterns->apply(*matches, result, *deliverable_);
                handedOver_ += deliverable_->append(node->info(), result);
                return handedOver_ != 0;
            }
            remembered = true;
        }
    }
    level_ = preference;
    levelSet_ = true;
    if (attempts.contains(route->from(), route->to())) return false;
    ++candidates_;
    PipeDomain* domain = PipeDomain::of(deliverable_);
    Tavolen::Dns::Hostname host = domain ? domain->ipname(route->to()) : Tavolen::Dns::Hostname();
    bool candidate = false;
    bool accepted = secure(now(), setting.connection.security.mode(), route->security(), host,
                           deliverable_->security().value(), candidate);
    if (candidate) ++tlsCandidates_;
    if (!accepted) return false;
    ++secureCandidates_;
    if (remembered) return false;
    CalculatedScore score(now(), sender, *route, deliverable_);
    if (score.kind != Score::NOTHING) install(score, node, route);
    return false;
}

bool Processor::secure(double now, int mode, MtaIp::Security const& security, Tavolen::Dns::Hostname const& host,
                       int demand, bool& candidate) {
    bool unavailable = now <= security.until && (security.state == 2 || security.offered == 2);
    candidate = !unavailable;
    if (mode <= Capacity::Security::OPPORTUNISTIC && demand <= 1) return true;
    if (unavailable) return false;
    if (mode != Capacity::Security::VERIFIED && demand <= 1) return true;
    auto found = security.hosts.find(host);
    if (found == security.hosts.end() || now > found->second.expires) return true;
    auto const& used = found->second;
    if (!used.cipher || !used.cipher->secure()) return false;
    // without a certificate nothing can be verified; a plain TLS demand is met (as the
    // route judges the messages waiting in its connections)
    if (!used.certificate) return mode != Capacity::Security::VERIFIED && demand != 3;
    return used.certificate->secure(host);
}

// --- the outcome

bool Processor::report(Result::State state, Result::Internal code, bool fatal) {
    Result::Untried result(state, code, tree_->clock()->wall(), fatal);
    handedOver_ += deliverable_->append(tree_->info(*deliverable_), result);
    if (handedOver_ == 0) republish();
    return true;
}

void Processor::republish() {
    if (deliverable_->republish()) ++handedOver_;
}

void Processor::finalize() {
    if (overflow_ || parkingQueue_) {
        auto const& message = deliverable_.message();
        taken_ = overflow_ ? overflow_->park(message) : parkingQueue_->park(message);
        return;
    }
    if (score_.kind != Score::NOTHING && bestRoute_) {
        bool carried = false;
        // a time of 0 (now) goes to the connection as the current time, so that the
        // route's latest attempt and connection stay real times
        double when = std::max(score_.time, now());
        switch (score_.kind) {
        case Score::CONNECT: carried = bestRoute_->connect(bestNode_, deliverable_, tags_, when); break;
        case Score::REUSE: carried = bestRoute_->reuse(score_.connection, deliverable_, tags_, when); break;
        case Score::QUEUE: {
            carried = bestRoute_->enqueue(deliverable_, std::size_t(Pipe::share(bestNode_->capacity().connection)));
            break;
        }
        default: break;
        }
        if (carried) {
            taken_ = true;
            return;
        }
    }
    if (block_) {
        ++block_->hits;
        bool greylisted = temporary(block_->code);
        Result::Untried result(Result::State::process, Result::Type::error, tree_->clock()->wall(), *block_,
                              !greylisted);
        blockedNode_->forced(tags_, greylisted);
        handedOver_ += deliverable_->append(blockedNode_->info(), result);
        if (handedOver_ == 0) republish();
        return;
    }
    if (candidates_ != 0) {
        if (secureCandidates_ != 0) return;
        group_->notsecure(tags_);
        // temporary: a certificate gets renewed, STARTTLS comes back; the message is
        // retried after its delay and ends at its deadline
        report(Result::State::process,
               tlsCandidates_ != 0 ? Result::STARTTLS_INSECURE : Result::STARTTLS_UNSUPPORTED, false);
        return;
    }
    int64_t limit = DomainGroup::maxattempts(*deliverable_, tree_->maxattempts());
    if (limit == 0 || attempted(*deliverable_) < limit) {
        republish();
        return;
    }
    report(Result::State::process, Result::ATTEMPTS_EXHAUSTED, true);
}

} // namespace Status
