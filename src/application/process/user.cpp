/*
 * Resolves an account name to its ids once, at construction, so that the later switch of the
 * process needs only the group list looked up.
 */
#include "application/process/user.h"
#include <grp.h>
#include <pwd.h>
#include <unistd.h>
#include <stdexcept>
#include <vector>

User::User(char const* name) : name_(name ? name : "") {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    int error;
    // ERANGE means the entry did not fit: the buffer doubles from 16384 bytes, at most six times,
    // up to 1 MiB.
    while ((error = getpwnam_r(name_.c_str(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    // An unknown name gives error 0 with a null result, so both are tested.
    if (error != 0 || !found) throw std::runtime_error(name_ + ": user does not exist");
    uid_ = found->pw_uid;
    gid_ = found->pw_gid;
}

void User::change() const {
    if (uid_ == getuid()) return;
    bool done = false;
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    int listed = getgrouplist(name_.c_str(), gid_, groups.data(), &count);
    // A list that is too short leaves the needed number in count: with 100 groups, the second call
    // gets 100 slots.
    if (listed < 0 && count > static_cast<int>(groups.size())) {
        groups.resize(static_cast<std::size_t>(count));
        listed = getgrouplist(name_.c_str(), gid_, groups.data(), &count);
    }
    if (listed >= 0) {
        groups.resize(static_cast<std::size_t>(count));
        // The user id goes last, since without root the group calls would be refused.
        done = setgroups(groups.size(), groups.data()) == 0 && setgid(gid_) == 0 && setuid(uid_) == 0;
    }
    if (done) return;
    if (getuid() != 0) throw std::runtime_error("Failed to change user ID: you must start Postvane as root");
    throw std::runtime_error("Failed to change user ID");
}
