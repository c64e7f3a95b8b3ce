#pragma once
// The form POST handlers of what holds mail back: pauses, error rules and suppressions,
// and the revival of a slowed or offline route. Each of the first three reads and bounds
// its variables on the web thread and does its database work on a request worker in one
// transaction (see posthandlers.h): a refusal or a failure changes nothing and announces
// nothing. A revival changes no row: it runs on the main loop, through the host.
//
// Bounds (a longer value is refused with 400 before anything changes), the widths of the
// columns they go to: a sending side or local address 40 bytes, a pool id 11, a target
// and a tag 200, an error rule's domain 70 (in its stored Unicode form), an enhanced
// status code 10, an error answer 500, a suppressed value and its answer 255.
#include <cstddef>
#include <string>
#include "local/pauses.h"
#include "web/handlers/posthandlers.h"

namespace Web {

inline constexpr std::size_t maxHoldSource = 40;
inline constexpr std::size_t maxHoldPool = 11;
inline constexpr std::size_t maxHoldText = 200;
inline constexpr std::size_t maxErrorDomain = 70;
inline constexpr std::size_t maxExtendedCode = 10;
inline constexpr std::size_t maxErrorDescription = 500;
inline constexpr std::size_t maxSuppressionText = 255;

// Whether a text names a sending side (a pool id or a numeric address) or a target (a
// numeric address or a host name by the strict rules, Local::Suppression::hostName).
// The pool id -1 and the unspecified addresses (0.0.0.0, ::) name none: stored, they
// would stand for every sender or every target; nor do "**" or ".", which no recipient
// domain matches.
bool namesSender(std::string const& text);
bool namesTarget(std::string const& text);

// The sending side of an error rule from its pool id and address texts, for the form and
// the REST handlers alike: one address (it wins over a pool), one pool, or every sending
// address when the pool is "*" (the only way to that rule). Neither given, or a text
// that names no sender, is refused (throws Refusal).
Local::Source errorSource(std::string const& pool, std::string const& address);

// "from", "to", "tag" ("*" for every one), "cluster", "expire" (seconds since 1970, 64
// bits; 0 for no end): a new pause; the new row's id
PostHandler handle_post_paused;
// "id", "domain", "pool", "localip", "description", "code", "extended", "tag",
// "cluster", "enabled": a new error rule, or rule "id" changed with its count reset;
// the sending side by errorSource ("pool" "*" for every sending address)
PostHandler handle_post_error;
// "id", "value", "code" (500 to 599), "description", "extended", "enabled": a new or
// changed suppression
PostHandler handle_post_suppression;
// "localip", then "domain" (its group's node for the address comes back from a
// slow-down or flood pause) or else "remoteip" (the address's route to it comes back
// online): handed to the host on the main loop; always 200 with {}, also when nothing
// parses or the address is not active
PostHandler handle_post_revive;

} // namespace Web
