#pragma once
// The user name and password of an outgoing connection: the sink's when a sink is
// configured, else those of the smarthost the connection goes to. Each is a C string
// or null; an empty value counts as null. Not owned: the texts belong to the settings,
// which outlive the connection.
namespace Config {
class Sink;
}
namespace Email {
class Smarthost;
}

namespace Smtp {

class Credentials {
public:
    Credentials(char const* user, char const* password);
    // the sink's login when the sink names an address, else the given one (the
    // smarthost's)
    Credentials(Config::Sink const& sink, char const* user, char const* password);
    // the sink's login, else the smarthost's (from the message or configured)
    Credentials(Config::Sink const& sink, Email::Smarthost const& smarthost);
    virtual ~Credentials() = default;

    char const* user() const { return user_; }
    char const* password() const { return password_; }

private:
    char const* user_;
    char const* password_;
};

} // namespace Smtp
