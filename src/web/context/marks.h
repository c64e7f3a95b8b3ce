#pragma once
// The marks that browsers keep of a past log-on: a browser that has logged on as a user
// carries a mark of that (the cookie "browser"), signed with a key that the server made
// and keeps in its sessions table. The login delays limit the log-ons with a valid mark
// per mark, apart from every other log-on of the user, so that guessers (who have no
// mark) can keep no operator out who has logged on from that browser before.
#include <string>

namespace Web {

class Sessions;

class Marks {
public:
    // a mark is good this long after its log-on (a new log-on renews it)
    static constexpr double lifetime = 400 * 86400.0;
    // the name of the cookie, and the one path it is sent back to
    static constexpr char cookie[] = "browser";
    static constexpr char path[] = "/login";

    // the key comes from the sessions (made and stored there at the first mark), the
    // realm from them too: a mark belongs to the login back end it was made under
    explicit Marks(Sessions& sessions) : sessions_(sessions) {}

    // web thread: a new mark of a log-on of the user now (the sessions' clock)
    std::string issue(std::string const& user);
    // web thread: the mark's identifier (32 hexadecimal digits) when it is a mark this
    // server made for the user and it is not past its lifetime; empty otherwise. The
    // comparison takes the same time whatever part differs.
    std::string check(std::string const& mark, std::string const& user) const;

private:
    std::string sign(std::string const& key, std::string const& user, std::string const& issued,
                     std::string const& id) const;
    Sessions& sessions_;
};

} // namespace Web
