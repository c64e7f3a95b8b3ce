#pragma once
// Dispatch of parsed command lines by their verb to the session's handlers.
#include <cstddef>
#include <map>
#include <string>

namespace Smtp {

class Command;

// What a server session offers to the verb table: one handler per command it knows
// and one for everything else.
class CommandHandler {
public:
    virtual ~CommandHandler() = default;
    virtual void onHelo(Command const& command) = 0;
    virtual void onEhlo(Command const& command) = 0;
    virtual void onMailFrom(Command const& command) = 0;
    virtual void onRecipient(Command const& command) = 0;
    virtual void onData(Command const& command) = 0;
    virtual void onReset(Command const& command) = 0;
    virtual void onNoop(Command const& command) = 0;
    virtual void onQuit(Command const& command) = 0;
    virtual void onStartTls(Command const& command) = 0;
    virtual void onAuth(Command const& command) = 0;
    // an empty verb or one that is not in the table
    virtual void onUnknown(Command const& command) = 0;
};

class Methods {
public:
    using Handler = void (CommandHandler::*)(Command const&);

    Methods();
    Methods(Methods const&) = delete;
    Methods& operator=(Methods const&) = delete;
    virtual ~Methods() = default;

    // the process-wide table, made on first use
    static Methods const& instance();

    // calls the verb's handler (verbs compare ignoring case); returns the bytes
    // taken, always the whole line
    std::size_t forward(Command const& command, CommandHandler* handler) const;

private:
    struct Caseless {
        bool operator()(std::string const& a, std::string const& b) const;
    };
    std::map<std::string, Handler, Caseless> table_;
};

} // namespace Smtp
