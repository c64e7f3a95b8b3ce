#pragma once
// How well one route can take one message now. Kinds, best last: nothing (0), queue it
// behind a busy connection (1), open a new connection (2), reuse an idle connection
// (3). Between routes a higher kind wins, then the earlier time, then the smaller or
// equal order, so that of two routes that tie in everything the later one wins.
// Main loop only.
#include <cstdint>

namespace Email {
class Deliverable;
}

namespace Status {

class DecisionRoute;
class Pipe;
class Sender;

class Score {
public:
    enum Kind : int { NOTHING = 0, QUEUE = 1, CONNECT = 2, REUSE = 3 };

    Score() = default;
    Score(int kind, double time, double order, Pipe* connection)
        : kind(kind), time(time), order(order), connection(connection) {}
    virtual ~Score() = default;

    // whether this score replaces the best one so far
    bool beats(Score const& best) const;

    int kind = NOTHING;
    // when the message could go (seconds since the epoch; 0: now)
    double time = 0;
    // the tie-break; smaller is better
    double order = 0;
    // the idle connection (kind 3)
    Pipe* connection = nullptr;
};

// The score of one route for one message, worked out from the node's cached limits.
// `free` is the number of places left on the route's busy connections before each has
// carried connection_minmessages (1 when 0); a connection that already holds more than
// its share counts 0, never less, so that it cannot cancel another one's places.
class CalculatedScore : public Score {
public:
    CalculatedScore(double now, Sender const& sender, DecisionRoute const& route,
                    Email::Deliverable const& deliverable);
    ~CalculatedScore() override = default;

    // the route's next attempt and next connect times (the later of both)
    double attempt = 0;
    double connect = 0;
    std::int64_t free = 0;
};

} // namespace Status
