#pragma once
#include <string>

namespace AMQP {

// The user name and password that a connection logs in with.
class Login {
public:
    Login(std::string user, std::string password)
        : user_(std::move(user)), password_(std::move(password)) {}
    virtual ~Login() = default;
    Login(Login const&) = default;
    Login& operator=(Login const&) = default;

    std::string const& user() const { return user_; }
    std::string const& password() const { return password_; }

    // The SASL PLAIN response with an empty authorisation identity.
    std::string saslPlain() const {
        std::string response;
        response.reserve(user_.size() + password_.size() + 2);
        response.push_back('\0');
        response.append(user_);
        response.push_back('\0');
        response.append(password_);
        return response;
    }

private:
    std::string user_;
    std::string password_;
};

} // namespace AMQP
