#include "status/queue/queue.h"
#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>
#include "email/message/message.h"
#include "status/core/clock.h"
#include "status/core/tag.h"

namespace Status {

namespace {

// the standard text form of an address
std::string text(Tavolen::Dns::IpAddress const& address) {
    char buffer[INET6_ADDRSTRLEN];
    int family = address.version() == 6 ? AF_INET6 : AF_INET;
    if (!inet_ntop(family, address.data(), buffer, sizeof buffer)) throw std::runtime_error(std::strerror(errno));
    return buffer;
}

bool unset(Tavolen::Dns::IpAddress const& address) {
    auto const* bytes = address.data();
    return std::all_of(bytes, bytes + address.size(), [](unsigned char byte) { return byte == 0; });
}

// straight from the outbox consumer
bool fresh(Email::Message const& message) { return message.handler() && message.handler()->type() == 0; }

// the key under which a pass remembers a message the decision did not take
uint64_t skipKey(Email::Message const& message) {
    uint64_t h = message.ips().hash();
    uint64_t a = message.results().attempts().hash();
    return h + 0x9e3779b9ull + (a << 6) + (a >> 2);
}

bool tagged(Email::Deliverable const& message, Tag const& tag) {
    for (auto const& own : Tags::of(message->document()))
        if (own == tag) return true;
    return false;
}

} // namespace

Queue::Queue(QueueTree* root, Handler* handler, QueueGroup* group, uint64_t limit, std::string const& name)
    : root_(root),
      group_(group),
      handler_(handler),
      idle_(this),
      timer_(this, 1.0, 1.0),
      limit_(limit),
      high_(limit),
      throughput_(root->clock()->second()),
      overflow_(root->overflow(this, name)) {
    overflow_->qos(1);
    if (auto* loop = root->clock()->loop()) timer_.start(loop);
}

Queue::Queue(QueueTree* root, Handler* handler, QueueGroup* group, uint64_t limit)
    : Queue(root, handler, group, limit, "to:" + to(group)) {}

Queue::Queue(QueueTree* root, Handler* handler, Tavolen::Dns::IpAddress const& address, QueueGroup* group,
             uint64_t limit)
    : Queue(root, handler, group, limit, "from:" + text(address) + " to:" + to(group)) {}

Queue::Queue(QueueTree* root, Handler* handler, Email::Ips const& ips, QueueGroup* group, uint64_t limit)
    : Queue(root, handler, group, limit, "from:" + ips.json().str() + " to:" + to(group)) {}

Queue::Queue(QueueTree* root, Handler* handler, std::string const& pool, QueueGroup* group, uint64_t limit)
    : Queue(root, handler, group, limit, "from:" + pool + " to:" + to(group)) {}

Queue::~Queue() = default;

std::string Queue::to(QueueGroup* group) { return group ? group->display() : std::string(); }

int64_t Queue::now() const { return root_->clock()->second(); }

void Queue::update() {
    if (paused_ || limit_ == 0) return;
    int64_t second = now();
    if (!throughput_.fold(second)) {
        high_ = low_ = 1;
    } else {
        int64_t age = second - throughput_.since;
        float rate = throughput_.rate;
        float count = static_cast<float>(throughput_.count);
        float x;
        if (age > 9) x = rate;
        else if (age == 0) x = rate * 10.0f + count;
        else x = rate / (static_cast<float>(age) / 10.0f) + count / 10.0f;
        // a clock behind the start of the history gives a negative estimate: nothing
        double candidate = static_cast<double>(x * 10.0f) + 0.5;
        uint64_t limit = !(candidate > 0.0) ? 0
                         : candidate >= static_cast<double>(limit_) ? limit_
                                                                    : static_cast<uint64_t>(candidate);
        if (limit == 0) {
            high_ = low_ = 1;
        } else {
            high_ = limit;
            low_ = std::max<uint64_t>(1, static_cast<uint64_t>(static_cast<float>(limit) * 0.8f));
        }
    }
    prefetch();
    if (messages_.size() <= high_) return;
    // the excess is parked from the back, but for the messages whose deadline comes
    // before they could be back from the broker: they stay to end at it
    auto near = [this](Email::Deliverable const& message) { return nearDeadline(message); };
    // (those count beside the high mark)
    std::size_t staying = std::size_t(std::count_if(messages_.begin(), messages_.end(), near));
    if (messages_.size() <= high_ + staying) return;
    std::size_t excess = messages_.size() - high_ - staying;
    std::deque<Email::Deliverable> kept;
    while (!messages_.empty()) {
        Email::Deliverable back = std::move(messages_.back());
        messages_.pop_back();
        if (excess == 0 || near(back)) {
            kept.push_front(std::move(back));
            continue;
        }
        --excess;
        park(back);
    }
    messages_.swap(kept);
}

void Queue::count() {
    ++throughput_.count;
    throughput_.fold(now());
}

void Queue::park(Email::Deliverable const& message) {
    if (!overflow_->exists() && handler_) handler_->onOverflow(this);
    double deadline = message->expires();
    // a message the overflow queue refuses is let go unacknowledged: its source has it again
    if (overflow_->park(message.message())) parked_.push_back(deadline);
}

bool Queue::nearDeadline(Email::Deliverable const& message) const {
    double deadline = message->expires();
    return deadline > 0 && deadline <= root_->clock()->now() + parkedLead;
}

uint64_t Queue::due() const {
    double time = root_->clock()->now() + parkedLead;
    uint64_t reach = 0, seen = 0;
    for (double deadline : parked_) {
        if (++seen > mostBackForDeadlines) break;
        if (deadline > 0 && deadline <= time) reach = seen;
    }
    return reach;
}

void Queue::prefetch() {
    // the parked messages whose deadline passed come back to end then, with those
    // parked before them (a paused queue lets only these come back)
    uint64_t wanted = paused_ || limit_ == 0 ? 0 : high_;
    overflow_->qos(std::max(wanted, due()));
}

void Queue::flush() {
    parked_.clear();
    if (!overflow_->exists()) return;
    overflow_->flush();
    if (handler_) handler_->onFlushed(this);
}

void Queue::flushIdle() {
    if (messages_.empty() && overflow_->empty()) flush();
}

void Queue::stop() {
    running_ = false;
    idle_.stop();
}

void Queue::append(Email::Deliverable const& message) {
    // one past its deadline (back from the overflow queue for it) ends, never parked
    double deadline = message->expires();
    if (deadline > 0 && deadline <= root_->clock()->now() && root_->expire(message)) return;
    if (returning_) kept_ = true;
    // a paused queue keeps in memory only what ends soon
    if (paused_ && !nearDeadline(message)) return park(message);
    if (paused_ || limit_ == 0) {
        messages_.push_back(message);
        return note(message);
    }
    uint64_t n = messages_.size();
    if (fresh(*message) && n >= low_ && overflow_->exists()) return park(message);
    if (n >= high_) {
        // make room by parking an untouched outbox message instead
        Email::Deliverable other =
            extract_one([](Email::Deliverable const& m) { return fresh(*m) && m->results().appended() == 0; });
        if (other) park(other);
    }
    messages_.push_back(message);
    note(message);
}

void Queue::note(Email::Deliverable const& message) {
    double deadline = message->expires();
    if (deadline > 0 && (earliest_ == 0 || deadline < earliest_)) earliest_ = deadline;
}

void Queue::expire(double now) {
    if (earliest_ == 0 || earliest_ >= now) return;
    std::vector<Email::Deliverable> due;
    double earliest = 0;
    for (auto it = messages_.begin(); it != messages_.end();) {
        double deadline = (*it)->expires();
        if (deadline > 0 && deadline < now) {
            due.push_back(std::move(*it));
            it = messages_.erase(it);
            continue;
        }
        if (deadline > 0 && (earliest == 0 || deadline < earliest)) earliest = deadline;
        ++it;
    }
    earliest_ = earliest;
    // the tree may file messages into this queue again while it ends these
    for (auto& message : due)
        if (!root_->expire(message)) {
            messages_.push_back(message);
            note(message);
        }
    if (messages_.empty()) flushIdle();
}

bool Queue::prepend(Email::Deliverable const& message) {
    if (returning_) kept_ = true;
    if (limit_ != 0 && messages_.size() >= high_) {
        Email::Deliverable back = extract_back();
        if (back) park(back);
    }
    messages_.push_front(message);
    note(message);
    return true;
}

bool Queue::run() {
    if (running_) return true;
    if (messages_.empty()) return false;
    running_ = true;
    if (auto* loop = root_->clock()->loop()) idle_.start(loop);
    return true;
}

bool Queue::process(Email::Deliverable const& message) {
    // a message at or past its deadline gets its final result, never a route (a new
    // connection would be opened for mail that can no longer go)
    double deadline = message->expires();
    if (deadline > 0 && deadline <= root_->clock()->now() && root_->expire(message)) return true;
    auto const& preferences = message->preferences();
    Mta* from = nullptr;
    Ip* to = nullptr;
    auto const& ips = message->ips();
    if (!unset(preferences.from()) && (ips.empty() || ips.contains(preferences.from())))
        from = root_->mta(preferences.from());
    if (!unset(preferences.to()) && group_ && group_->serves(preferences.to())) to = root_->ip(preferences.to());
    return root_->decide(message, from, to);
}

void Queue::limit(uint64_t limit) {
    if (limit == limit_) return;
    limit_ = limit;
    if (limit == 0) flush();
    // A queue that has measured nothing yet, in its first second, keeps everything in
    // memory up to its limit, as one made with that limit does: its groups set the
    // limit right after making it, and the size step here would take the missing
    // history for a gap and set both marks to 1, parking every message beyond the
    // first while the route's first connection is still being made.
    if (!paused_ && limit != 0 && throughput_.second == 0 && now() == throughput_.since) {
        high_ = limit;
        overflow_->qos(high_);
        return;
    }
    update();
}

void Queue::paused(bool paused) {
    if (paused == paused_) return;
    paused_ = paused;
    if (paused) prefetch();
    // a queue without a limit parks only while paused (update sets no prefetch for it):
    // what it parked goes back to the outbox and comes into memory from there, rather
    // than wait in a parking queue that nobody consumes
    else if (limit_ == 0) flush();
    else update();
}

void Queue::release(bool all) {
    messages_.clear();
    if (all) flush();
}

void Queue::release(Tag const& tag) {
    remove_if([&tag](Email::Deliverable const& message) { return tagged(message, tag); });
}

void Queue::transfer(Queue& other) {
    if (overflow_->exists() && !other.overflow_->exists()) {
        other.overflow_->assign(*overflow_);
        other.parked_ = std::move(parked_);
        parked_.clear();
        if (handler_) handler_->onFlushed(this);
    }
    auto& mine = throughput_;
    auto& theirs = other.throughput_;
    int64_t a = mine.second, b = theirs.second;
    if (a < b) {
        theirs.rate = theirs.rate + static_cast<float>(b - a) * mine.rate / 10.0f;
    } else if (a == b) {
        theirs.rate = theirs.rate + mine.rate;
    } else {
        theirs.rate = theirs.rate * static_cast<float>(a - b) / 10.0f + mine.rate;
        theirs.second = a;
    }
    theirs.since = std::min(theirs.since, mine.since);
    release(true);
}

void Queue::cleanup() { flushIdle(); }

Email::Deliverable Queue::extract_one(Condition const& condition) {
    for (auto it = messages_.begin(); it != messages_.end(); ++it) {
        if (!condition(*it)) continue;
        Email::Deliverable found = std::move(*it);
        messages_.erase(it);
        count();
        return found;
    }
    if (messages_.empty()) flushIdle();
    return {};
}

Email::Deliverable Queue::extract_back() {
    Email::Deliverable back;
    if (!messages_.empty()) {
        back = std::move(messages_.back());
        messages_.pop_back();
        count();
    }
    flushIdle();
    return back;
}

Email::Deliverable Queue::extract_front() {
    return extract_one([](Email::Deliverable const&) { return true; });
}

bool Queue::remove_one(Condition const& condition) {
    for (auto it = messages_.begin(); it != messages_.end(); ++it) {
        if (!condition(*it)) continue;
        messages_.erase(it);
        count();
        return true;
    }
    if (messages_.empty()) flushIdle();
    return false;
}

uint64_t Queue::remove_if(Condition const& condition) {
    auto end = std::remove_if(messages_.begin(), messages_.end(), condition);
    uint64_t removed = static_cast<uint64_t>(messages_.end() - end);
    messages_.erase(end, messages_.end());
    flushIdle();
    return removed;
}

uint64_t Queue::remove_count(Condition const& condition, uint64_t n) {
    uint64_t removed = 0;
    for (auto it = messages_.begin(); it != messages_.end() && removed < n;) {
        if (condition(*it)) {
            it = messages_.erase(it);
            ++removed;
        } else {
            ++it;
        }
    }
    flushIdle();
    return removed;
}

uint64_t Queue::remove_until(Condition const& condition) {
    if (messages_.empty()) {
        flushIdle();
        return 0;
    }
    uint64_t removed = 0;
    while (!messages_.empty() && condition(messages_.front())) {
        messages_.pop_front();
        count();
        ++removed;
    }
    return removed;
}

bool Queue::empty(Tavolen::Dns::IpAddress const& address) const {
    for (auto const& message : messages_) {
        auto const& ips = message->ips();
        if (ips.empty() || ips.contains(address)) return false;
    }
    return true;
}

uint64_t Queue::inmemory(std::function<void(Tag const&, unsigned long)> const& function) const {
    for (auto const& message : messages_)
        for (auto const& tag : Tags::of(message->document())) function(tag, 1);
    return messages_.size();
}

uint64_t Queue::inmemory(Tag const& tag) const {
    return static_cast<uint64_t>(std::count_if(messages_.begin(), messages_.end(),
                                               [&tag](Email::Deliverable const& m) { return tagged(m, tag); }));
}

void Queue::onReceived(Rabbit::Connection*, std::shared_ptr<Email::Message> const& message) {
    // parked messages come back in the order they were parked
    if (!parked_.empty()) parked_.pop_front();
    flushIdle();
    // A message back from the overflow queue is filed like a new arrival and mostly ends
    // up elsewhere (a parked node's messages go to their group's queue). It has left this
    // queue all the same: counted, or the prefetch, which follows the throughput, would
    // stay at one message for good, and a node's parked backlog would trickle out one
    // message at a time after a pause. One filed back into this queue counts when taken.
    returning_ = true;
    kept_ = false;
    bool taken = root_->add(message);
    returning_ = false;
    if (!taken) message->republish();
    else if (!kept_) count();
}

void Queue::onIdle() {
    // the ones whose deadline passed since the last sweep end first (taken out, not
    // counted as going)
    expire(root_->clock()->now());
    std::vector<uint64_t> skipped;
    // by position and by copy: the decision may change this queue while it runs
    for (std::size_t i = 0; i < messages_.size(); ++i) {
        uint64_t key = skipKey(*messages_[i]);
        if (std::find(skipped.begin(), skipped.end(), key) != skipped.end()) continue;
        Email::Deliverable message = messages_[i];
        if (!process(message)) {
            // one that gets no connection for its deadline is no sign for the others of
            // its kind, whose deadlines are later
            if (!endsTooSoonToConnect(message->expires(), root_->clock()->now())) skipped.push_back(key);
            continue;
        }
        auto it = i < messages_.size() && messages_[i].message() == message.message()
                      ? messages_.begin() + static_cast<std::ptrdiff_t>(i)
                      : std::find_if(messages_.begin(), messages_.end(), [&](Email::Deliverable const& m) {
                            return m.message() == message.message();
                        });
        if (it != messages_.end()) {
            messages_.erase(it);
            count();
        }
        return;
    }
    stop();
    if (handler_) handler_->onStopped(this);
}

void Queue::onExpired() {
    expire(root_->clock()->now());
    update();
    // (update leaves the prefetch of a paused queue, or of one without a limit, alone)
    if ((paused_ || limit_ == 0) && !parked_.empty()) prefetch();
}

} // namespace Status
