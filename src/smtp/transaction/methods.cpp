/*
 * Maps the verb of a parsed command to a member function of the session's CommandHandler through
 * one shared constant table, and calls it.
 */
#include "smtp/transaction/methods.h"
#include <strings.h>
#include "smtp/transaction/command.h"

namespace Smtp {

// Makes "mail" and "MAIL" the same key, as neither sorts before the other.
bool Methods::Caseless::operator()(std::string const& a, std::string const& b) const {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
}

Methods::Methods()
    : table_{{"HELO", &CommandHandler::onHelo},         {"EHLO", &CommandHandler::onEhlo},
             {"MAIL", &CommandHandler::onMailFrom},     {"RCPT", &CommandHandler::onRecipient},
             {"DATA", &CommandHandler::onData},         {"RSET", &CommandHandler::onReset},
             {"NOOP", &CommandHandler::onNoop},         {"QUIT", &CommandHandler::onQuit},
             {"STARTTLS", &CommandHandler::onStartTls}, {"AUTH", &CommandHandler::onAuth}} {}

Methods const& Methods::instance() {
    static Methods const methods;
    return methods;
}

std::size_t Methods::forward(Command const& command, CommandHandler* handler) const {
    char const* verb = command.verb();
    auto found = *verb ? table_.find(verb) : table_.end();
    if (found == table_.end()) handler->onUnknown(command);
    else (handler->*(found->second))(command);
    // Read after the handler has run, so the command must still exist then.
    return command.size();
}

} // namespace Smtp
