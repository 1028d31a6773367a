#pragma once
// The feed's commands (0x1003) as the cache's records make them: the whole state pushed after
// the call, and the one command a change becomes. Pure functions of the records given.
// The caller holds LockSet mask kLockCache (a rehash listener runs under it already).
#include <optional>
#include <vector>

#include "lumo/streams/RadiusFeed.h"

class DBACache;
struct account_info;
struct dialup_slink_info;
struct ip_group_info;
struct tel_slink_info;

namespace radius_push {

// A dial-up service's cost parameter when its max_timeout is 0: a day.
inline constexpr int32_t kDefaultMaxTimeout = 86400;
// Dial-up prices are per hour, as the invoices count hours.
inline constexpr int64_t kDialupUnitSize = 3600;

// In this order: NAS (1), realms (25), named pools (26), time ranges (7, with range 0 "at any
// time" as a whole week unless the cache has a range 0), accounts (3), dial-up, telephony and
// IP-traffic services (9, 20, 34), the IP groups of IP-traffic links that have a login (5),
// dial-up and telephony links (11, 13), directions (15), their sort (17), the zones'
// directions (18). Takes the IP-groups mutex for the groups.
std::vector<radius_feed::Command> initial_push(const DBACache& cache);

radius_feed::Command account(const account_info& a);
// Null when the link's service link row is not cached.
std::optional<radius_feed::Command> dialup_link(const DBACache& cache, const dialup_slink_info& link);
std::optional<radius_feed::Command> tel_link(const DBACache& cache, const tel_slink_info& link);
// Code 5 or 6 for the group of an IP-traffic link; null when its link is not cached. The
// caller holds the IP-groups mutex (the rehash sender does).
std::optional<radius_feed::Command> ip_group(const DBACache& cache, int32_t code, const ip_group_info& group);

}  // namespace radius_push
