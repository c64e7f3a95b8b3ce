// The members of every form and REST handler (see web/request/members.h): what each
// reads, of which kind, which it cannot do without, and the range of each. docs/api.md
// gives the same tables.
#include <climits>
#include <cstddef>
#include "capacity/securitywords.h"
#include "responses/form.h"
#include "web/handlers/capacityhandlers.h"
#include "web/handlers/holdhandlers.h"
#include "web/handlers/posthandlers.h"
#include "web/handlers/posthandlers_keys.h"
#include "web/handlers/posthandlers_rules.h"
#include "web/request/members.h"

namespace Web {

// the helpers and tables, named apart from the anonymous ones of the other handlers
namespace Listed {

constexpr long long int32Max = INT32_MAX;

Member text(char const* name, std::size_t bound = 0, bool required = false) {
    return Member{name, Member::text, required, 0, static_cast<long long>(bound)};
}
Member required(char const* name, std::size_t bound = 0) { return text(name, bound, true); }
Member words(char const* name, std::vector<char const*> list, bool required = false) {
    return Member{name, Member::text, required, 0, 0, std::move(list)};
}
// words the member's readers take in any letter case
Member anyCase(Member member) {
    member.anyCase = true;
    return member;
}
Member number(char const* name, long long low, long long high, bool required = false) {
    return Member{name, Member::number, required, low, high};
}
// a row's id: 0 (or absent) makes a new row
Member id(char const* name = "id") { return number(name, 0, int32Max); }
// the id of a row that must be there
Member row(char const* name = "id") { return number(name, 1, int32Max, true); }
Member flag(char const* name) { return Member{name, Member::flag}; }
Member date(char const* name) { return Member{name, Member::date}; }

// a date as one member or as its day and time
std::vector<Member> dated(char const* name, char const* day, char const* time) {
    return {date(name), text(day, 30), text(time, 30)};
}

std::vector<Member> join(std::vector<std::vector<Member>> parts) {
    std::vector<Member> out;
    for (auto& part : parts)
        for (auto& member : part) out.push_back(std::move(member));
    return out;
}

// the TLS demands a capacity row takes (the one vocabulary), empty for unset
std::vector<char const*> const securityWords = [] {
    std::vector<char const*> words = {""};
    for (auto const& entry : Capacity::securityWords) words.push_back(entry.word);
    return words;
}();

// the number columns and switches of a capacity and of a flood response
std::vector<Member> capacityColumns() {
    std::vector<Member> out;
    for (char const* name : {"connection_maxidletime", "connection_maxmessages", "connection_maxbytes",
                             "connection_minmessages", "connection_offlinetime", "connection_featurestime",
                             "domain_maxconnecting", "domain_maxconnections", "domain_maxconnects", "domain_maxidle",
                             "domain_maxmessages", "domain_maxbytes", "ip_maxconnecting", "ip_maxconnections",
                             "ip_maxconnects", "ip_maxidle", "ip_maxmessages", "ip_maxbytes"})
        out.push_back(number(name, 0, int32Max));
    for (char const* name : {"timeout_connect", "timeout_intro", "timeout_ehlo", "timeout_helo", "timeout_starttls",
                             "timeout_authplain", "timeout_authlogin", "timeout_authusername", "timeout_authpassword",
                             "timeout_authcram", "timeout_authresponse", "timeout_mailfrom", "timeout_rcptto",
                             "timeout_data", "timeout_message", "timeout_rset", "timeout_tls"})
        out.push_back(number(name, -1, int32Max));
    out.push_back(number("maxqueue", -1, int32Max));
    // -1 unset, 0 off, 1 on
    for (char const* name : {"timeout_means_delivered", "lost_means_delivered", "prefer_idle_connections",
                             "greylisted_src_ip", "greylisted_dst_ip", "retry_bind_errors"})
        out.push_back(number(name, -1, 1));
    out.push_back(words("intro_error", {"respect", "proceed", "failure", "fallback"}));
    return out;
}

constexpr std::size_t ruleText = Responses::Form::maxText;

// ---- form POST

Members const postPaused{"POST", "/paused",
                         {text("from", maxHoldSource), text("to", maxHoldText), text("tag", maxHoldText),
                          date("expire"), flag("cluster")}};
Members const postCapacity{"POST", "/capacity",
                           join({{id(), text("name", maxCapacityName),
                                  anyCase(words("security", securityWords))},
                                 capacityColumns()})};
Members const postCapacities{"POST", "/capacities", {text("ids", maxCapacityOrderText)}};
Members const postCapacityRule{"POST", "/capacityrule",
                               {row("capacity"), text("localip", maxRuleAddress), text("pool_id", maxRulePool),
                                text("domain", maxRuleDomain)}};
Members const postCapacitySchedule{"POST", "/capacityschedule", {id(), text("name", maxCapacityName)}};
Members const postCapacityScheduleRule{"POST", "/capacityschedulerule",
                                       {row("schedule_id"), text("localip", maxRuleAddress),
                                        text("domain", maxRuleDomain)}};
Members const postCapacityScheduleStep{"POST", "/capacityschedulestep",
                                       {id(), row("schedule_id"), row("capacity_id"),
                                        number("day", 0, int32Max, true), text("transfer", maxStepTransfer)}};
Members const postCapacityScheduleState{"POST", "/capacityschedulestate",
                                        {id(), number("day", 0, int32Max, true), required("localip", maxRuleAddress),
                                         required("domain", maxRuleDomain)}};
Members const postDkimKey{"POST", "/dkimkey",
                          {id(), text("domain", maxPostHostname), text("selector", maxDkimSelector),
                           text("privatekey", maxDkimPrivateKey), text("headers", maxDkimHeaders),
                           text("algorithm", maxDkimAlgorithm), text("canonicalization", maxDkimCanonicalization),
                           date("expire"), anyCase(words("protocols", {"dkim", "arc", "both"})), flag("enforce"),
                           flag("oversign"), flag("report"), flag("enabled"),
                           number("priority", INT32_MIN, int32Max)}};
Members const postDkimKeyToggle{"POST", "/dkimkeytoggle", {row(), flag("enabled")}};
Members const postDkimPattern{"POST", "/dkimpattern",
                              {row(), text("sign", maxDkimSign), text("type", maxDkimType)}};
Members const postIpRangeGroup{"POST", "/iprangegroups", {id(), text("name", maxPostName)}};
Members const postIpRange{"POST", "/ipranges", {id(), text("iprange", maxIpRange), row("group_id")}};
Members const postMxPatternGroup{"POST", "/mxpatterngroups", {id(), text("name", maxPostName)}};
Members const postMxPattern{"POST", "/mxpatterns", {id(), text("pattern", maxRulePattern), row("group")}};
Members const postMxPatternMatch{"POST", "/mxpatternmatch", {text("hostname"), text("pattern")}};
Members const postResponsePattern{"POST", "/responsepattern",
                                  {id(), text("domain", maxPostHostname), text("localip", maxDnsAddress),
                                   text("pool_id", maxPostName), text("pattern", maxRulePattern),
                                   text("name", maxPostName), words("matchtype", {"exact", "substr", "fnmatch", "regex"}),
                                   number("priority", INT32_MIN, int32Max), flag("final")}};
Members const postResponsePatterns{"POST", "/responsepatterns", {text("ids")}};
Members const postResponseCross{"POST", "/responsecross",
                                {id(), row("pattern"), row("action"), number("priority", INT32_MIN, int32Max)}};
Members const postResponseCrosses{"POST", "/responsecrosses", {text("ids")}};
Members const postResponseAction{
    "POST", "/responseaction",
    {id(), text("name", maxPostName),
     words("action", {"setresultproperty", "setproperty", "unsetresultproperty", "unsetproperty", "patch",
                      "patchresult", "addip", "removeip", "addtag", "removetag", "retry", "fail", "unsetpool",
                      "setpool", "composite", "addsuppression", "pause"},
           true),
     text("property", ruleText), text("value", ruleText), text("patch", ruleText), text("ipaddress", ruleText),
     text("iprange", ruleText), text("tag", ruleText), number("delay", 1, int32Max), flag("individual"),
     flag("bind_source_ip"), flag("bind_target_ip"), text("pool", ruleText), text("ids", ruleText),
     number("code", 500, 599), text("extended", ruleText), text("description", ruleText), flag("source"),
     flag("target"), flag("cluster"), number("expire", 0, int32Max)}};
Members const postRestToken{"POST", "/resttoken", {id(), text("name", maxPostName), flag("enabled")}};
Members const postPool{"POST", "/pools", {id(), text("name", maxPostName), text("description", maxPoolDescription)}};
Members const postPoolIp{"POST", "/poolips", {required("localip", maxDnsAddress), row("pool_id")}};
Members const postPattern{"POST", "/pattern",
                          join({{id(), text("pattern", maxRulePattern), text("name", maxPostName),
                                 words("type", {"substr", "fnmatch", "regex"}), anyCase(words("security", securityWords)),
                                 number("pause", 0, int32Max), number("duration", 0, int32Max)},
                                capacityColumns()})};
Members const postMatch{"POST", "/match", {text("type"), text("pattern"), text("input")}};
Members const postRewriteTrigger{"POST", "/rewritetrigger",
                                 join({{id(), text("domain", maxPostHostname), text("localip", maxDnsAddress),
                                        text("pool_id", maxPostName), text("name", maxPostName),
                                        text("tag", maxPostName), flag("final"), flag("enabled")},
                                       dated("begin", "begin_date", "begin_time"),
                                       dated("until", "until_date", "until_time")})};
Members const postRewriteTriggers{"POST", "/rewritetriggers", {text("ids")}};
Members const postRewriteCondition{
    "POST", "/rewritecondition",
    {id(), row("trigger_id"),
     words("type", {"json-property-equals", "json-property-not-equals", "json-property-matches",
                    "json-property-contains", "json-property-not-contains", "envelope-equals", "envelope-contains",
                    "subject-equals", "subject-contains"},
           true),
     text("property", ruleText), text("value", ruleText), text("pattern", ruleText),
     words("pattern-type", {"exact", "substr", "fnmatch", "regex"})}};
Members const postRewriteAction{
    "POST", "/rewriteaction",
    join({{id(), row("trigger_id"),
           words("action", {"addip", "setip", "removeip", "smarthost", "setpool", "unsetpool", "fail", "addtag",
                            "removetag", "delay", "setjsonproperty", "unsetjsonproperty", "patchjson"},
                 true),
           text("ipaddress", ruleText), text("iprange", ruleText), text("hostname", ruleText),
           number("port", 0, 65535), text("username", ruleText), text("password", ruleText), text("pool", ruleText),
           text("tag", ruleText), number("delay", 1, int32Max), text("path", ruleText), text("value", ruleText),
           text("patch", ruleText)},
          dated("begin", "begin_date", "begin_time"), dated("until", "until_date", "until_time")})};
Members const postRewriteActions{"POST", "/rewriteactions", {text("ids")}};
Members const postSuppression{"POST", "/suppression",
                              {id(), required("value", maxSuppressionText), number("code", 500, 599, true),
                               text("description", maxSuppressionText), text("extended", maxExtendedCode),
                               flag("enabled")}};
Members const postExternalMta{"POST", "/externalmta",
                              {id(), required("ip", maxDnsAddress), text("bind_ip", maxDnsAddress),
                               text("connect_ip", maxDnsAddress), anyCase(words("protocol", {"nat", "http", "socks"})),
                               number("connect_port", 1, 65535, true), flag("enabled")}};
Members const postLocal{"POST", "/local",
                        {words("type", {"exact", "substr", "fnmatch", "regex"}, true),
                         required("address", maxLocalText), text("routingkey", maxLocalText), flag("queue")}};
Members const postMta{"POST", "/mta", {required("ip", maxDnsAddress), text("name", maxPostName)}};
Members const postHostname{"POST", "/hostname",
                           {id(), required("hostname", maxPostHostname), text("ip", maxDnsAddress)}};
Members const postError{"POST", "/error",
                        {id(), number("code", 200, 599, true), text("domain", maxHoldText),
                         text("pool", maxHoldPool), text("localip", maxHoldSource),
                         text("description", maxErrorDescription), text("extended", maxExtendedCode),
                         text("tag", maxHoldText), flag("cluster"), flag("enabled")}};
Members const postRevive{"POST", "/revive",
                         {text("localip", maxDnsAddress), text("domain", maxPostHostname),
                          text("remoteip", maxDnsAddress)}};
Members const postSubscription{"POST", "/subscription",
                               {required("subscription", maxSubscription), text("name", maxPostName)}};
Members const postTestNotification{"POST", "/testnotification", {required("payload", maxTestPayload)}};

// ---- form DELETE: the row's id

Members const deleteCapacityRule{"DELETE", "/capacityrule", {row()}};
Members const deletePaused{"DELETE", "/paused", {row()}};
Members const deleteCapacity{"DELETE", "/capacity", {row()}};
Members const deleteCapacitySchedule{"DELETE", "/capacityschedule", {row()}};
Members const deleteCapacityScheduleRule{"DELETE", "/capacityschedulerule", {row()}};
Members const deleteCapacityScheduleStep{"DELETE", "/capacityschedulestep", {row()}};
Members const deleteCapacityScheduleState{"DELETE", "/capacityschedulestate", {row()}};
Members const deleteCapacityScheduleStates{"DELETE", "/capacityschedulestates", {row()}};
Members const deleteDkimKey{"DELETE", "/dkimkey", {row()}};
Members const deleteDkimPattern{"DELETE", "/dkimpattern", {row()}};
Members const deleteIpRangeGroup{"DELETE", "/iprangegroups", {row()}};
Members const deleteIpRange{"DELETE", "/ipranges", {row()}};
Members const deleteMxPatternGroup{"DELETE", "/mxpatterngroups", {row()}};
Members const deleteMxPattern{"DELETE", "/mxpatterns", {row()}};
Members const deleteResponsePattern{"DELETE", "/responsepattern", {row()}};
Members const deleteResponseCross{"DELETE", "/responsecross", {row()}};
Members const deleteResponseAction{"DELETE", "/responseaction", {row()}};
Members const deleteRestToken{"DELETE", "/resttoken", {row()}};
Members const deletePool{"DELETE", "/pools", {row()}};
Members const deletePoolIp{"DELETE", "/poolips", {row()}};
Members const deletePattern{"DELETE", "/pattern", {row()}};
Members const deleteRewriteTrigger{"DELETE", "/rewritetrigger", {row()}};
Members const deleteRewriteCondition{"DELETE", "/rewritecondition", {row()}};
Members const deleteRewriteConditions{"DELETE", "/rewriteconditions", {row("trigger_id")}};
Members const deleteRewriteAction{"DELETE", "/rewriteaction", {row()}};
Members const deleteSuppression{"DELETE", "/suppression", {row()}};
Members const deleteExternalMta{"DELETE", "/externalmta", {row()}};
Members const deleteLocal{"DELETE", "/local", {row()}};
Members const deleteHostname{"DELETE", "/hostname", {row()}};
Members const deleteError{"DELETE", "/error", {row()}};
Members const deleteSubscription{"DELETE", "/subscription", {row()}};

// ---- the REST API, form and JSON alike

Members const postV1Pauses{"POST", "/v1/pauses",
                           {text("pool", maxPostName), text("mta", maxHoldSource), text("domain", maxHoldText),
                            text("ip", maxHoldSource), text("tag", maxHoldText), flag("cluster"), date("expire")}};
Members const deleteV1Pauses{"DELETE", "/v1/pauses",
                             {text("pool", maxPostName), text("mta", maxHoldSource), text("domain", maxHoldText),
                              text("ip", maxHoldSource), text("tag", maxHoldText), flag("cluster")}};
Members const postV1Errors{"POST", "/v1/errors",
                           {text("pool", maxPostName), text("mta", maxHoldSource), text("domain", maxHoldText),
                            text("tag", maxHoldText), flag("cluster"), number("code", 200, 599, true),
                            text("extended", maxExtendedCode), text("description", maxErrorDescription)}};
Members const deleteV1Errors{"DELETE", "/v1/errors",
                             {text("pool", maxPostName), text("mta", maxHoldSource), text("domain", maxHoldText),
                              text("tag", maxHoldText), flag("cluster")}};
Members const postV1ExternalMtas{"POST", "/v1/externalmtas",
                                 {required("local_ip", maxDnsAddress), required("public_ip", maxDnsAddress),
                                  text("connect_ip", maxDnsAddress), number("connect_port", 1, 65535, true),
                                  anyCase(words("protocol", {"nat", "http", "socks"}, true))}};
Members const deleteV1ExternalMtas{"DELETE", "/v1/externalmtas", {required("public_ip", maxDnsAddress)}};
Members const postV1Pools{"POST", "/v1/pools",
                          {required("name", maxPostName), text("description", maxPoolDescription)}};
Members const deleteV1Pools{"DELETE", "/v1/pools", {required("name", maxPostName)}};
Members const postV1PoolIps{"POST", "/v1/poolips", {required("name", maxPostName), required("ip", maxDnsAddress)}};
Members const deleteV1PoolIps{"DELETE", "/v1/poolips",
                              {required("name", maxPostName), required("ip", maxDnsAddress)}};
Members const postV1Suppressions{"POST", "/v1/suppressions",
                                 {required("value", maxSuppressionText), words("type", {"address", "domain"}, true),
                                  number("code", 500, 599, true), text("extended", maxExtendedCode),
                                  text("description", maxSuppressionText)}};
Members const deleteV1Suppressions{"DELETE", "/v1/suppressions", {required("value", maxSuppressionText)}};

} // namespace Listed

using namespace Listed;

Members const* const member_tables[] = {
    &postPaused, &postCapacity, &postCapacities, &postCapacityRule, &postCapacitySchedule,
    &postCapacityScheduleRule, &postCapacityScheduleStep, &postCapacityScheduleState, &postDkimKey,
    &postDkimKeyToggle, &postDkimPattern, &postIpRangeGroup, &postIpRange, &postMxPatternGroup, &postMxPattern,
    &postMxPatternMatch, &postResponsePattern, &postResponsePatterns, &postResponseCross, &postResponseCrosses,
    &postResponseAction, &postRestToken, &postPool, &postPoolIp, &postPattern, &postMatch, &postRewriteTrigger,
    &postRewriteTriggers, &postRewriteCondition, &postRewriteAction, &postRewriteActions, &postSuppression,
    &postExternalMta, &postLocal, &postMta, &postHostname, &postError, &postRevive, &postSubscription,
    &postTestNotification,
    &deleteCapacityRule, &deletePaused, &deleteCapacity, &deleteCapacitySchedule, &deleteCapacityScheduleRule,
    &deleteCapacityScheduleStep, &deleteCapacityScheduleState, &deleteCapacityScheduleStates, &deleteDkimKey,
    &deleteDkimPattern, &deleteIpRangeGroup, &deleteIpRange, &deleteMxPatternGroup, &deleteMxPattern,
    &deleteResponsePattern, &deleteResponseCross, &deleteResponseAction, &deleteRestToken, &deletePool,
    &deletePoolIp, &deletePattern, &deleteRewriteTrigger, &deleteRewriteCondition, &deleteRewriteConditions,
    &deleteRewriteAction, &deleteSuppression, &deleteExternalMta, &deleteLocal, &deleteHostname, &deleteError,
    &deleteSubscription,
    &postV1Pauses, &deleteV1Pauses, &postV1Errors, &deleteV1Errors, &postV1ExternalMtas, &deleteV1ExternalMtas,
    &postV1Pools, &deleteV1Pools, &postV1PoolIps, &deleteV1PoolIps, &postV1Suppressions, &deleteV1Suppressions,
    nullptr,
};

} // namespace Web
