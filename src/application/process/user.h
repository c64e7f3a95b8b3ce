#pragma once
// The run-as user: looked up early in the start-up, so that an unknown name stops it
// before anything else is checked, and switched to once the application is built.
#include <sys/types.h>
#include <string>

class User {
public:
    // throws std::runtime_error "NAME: user does not exist"
    explicit User(char const* name);
    virtual ~User() = default;

    // Switches the process to the user: supplementary groups (the user's groups and its
    // group id), then the group id, then the user id. Nothing happens when the user id
    // is the real user id already. Throws std::runtime_error "Failed to change user ID"
    // (with ": you must start Postvane as root" when not started as root).
    void change() const;

    std::string const& name() const { return name_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }

private:
    std::string name_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};
