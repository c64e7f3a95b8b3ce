#pragma once
// The form POST handlers of DKIM keys and their patterns, of IP-range groups and their
// ranges, and of web-push subscriptions. Each does its database work on a request
// worker in one transaction (a refused or failed request changes nothing); the keys
// and patterns announce the dkim part, the ranges and groups the iprangegroups part,
// a subscription nothing (it joins the list when the notifications part loads next).
//
// Bounds (a longer value is refused with 400 before anything changes): a key's domain
// 200 bytes (its Unicode form), selector 50, headers 200, algorithm 10,
// canonicalization 15, expire 60 and the private key 16384 bytes; a pattern's text
// 200 and type 7 bytes; a group's name 200 and a range 44 bytes; a subscription's
// name 200 and its JSON 8192 bytes; a test notification 3000 bytes. A private key is stored as sent and never logged,
// answered or put into an error text.
#include <cstddef>
#include "http/server/header.h"

namespace Web {

class Context;
class Connection;

inline constexpr std::size_t maxDkimDomain = 200;
inline constexpr std::size_t maxDkimSelector = 50;
inline constexpr std::size_t maxDkimHeaders = 200;
inline constexpr std::size_t maxDkimAlgorithm = 10;
inline constexpr std::size_t maxDkimCanonicalization = 15;
inline constexpr std::size_t maxDkimExpire = 60;
inline constexpr std::size_t maxDkimPrivateKey = 16384;
inline constexpr std::size_t maxDkimSign = 200;
inline constexpr std::size_t maxDkimType = 7;
inline constexpr std::size_t maxIpRange = 44;
inline constexpr std::size_t maxSubscription = 8192;
// a push message carries at most about 4 kB once encrypted
inline constexpr std::size_t maxTestPayload = 3000;

// "id", "domain", "selector", "privatekey", "headers", "expire", "protocols",
// "canonicalization", "enforce", "oversign", "priority", "report", "algorithm",
// "enabled": a new key, or key "id" (keeping its stored private key when none is sent);
// {"id": n}
void handle_post_dkimkey(Context*, Connection&, Tavolen::Httpd::Header const&, Tavolen::Httpd::Variables const&);
// "id", "enabled": switches key "id" on or off; {"id": n}
void handle_post_dkimkey_toggle(Context*, Connection&, Tavolen::Httpd::Header const&,
                                Tavolen::Httpd::Variables const&);
// "id" (the key), "sign", "type": a new pattern; {"id": n}
void handle_post_dkimpattern(Context*, Connection&, Tavolen::Httpd::Header const&, Tavolen::Httpd::Variables const&);
// "id", "name": a new group, or the name of group "id"; {"id": n}
void handle_post_ip_range_group(Context*, Connection&, Tavolen::Httpd::Header const&,
                                Tavolen::Httpd::Variables const&);
// "id", "iprange", "group_id": a new range, or range "id"; {"id": n}
void handle_post_ip_range(Context*, Connection&, Tavolen::Httpd::Header const&, Tavolen::Httpd::Variables const&);
// "subscription" (a browser's push subscription JSON, https endpoints only), "name";
// {"id": n}
void handle_post_subscription(Context*, Connection&, Tavolen::Httpd::Header const&,
                              Tavolen::Httpd::Variables const&);
// "payload" (not empty, at most maxTestPayload bytes): pushed as sent to every
// subscription of the current snapshot from the main loop; answered 200 at once
void handle_post_test_notification(Context*, Connection&, Tavolen::Httpd::Header const&,
                                   Tavolen::Httpd::Variables const&);

} // namespace Web
