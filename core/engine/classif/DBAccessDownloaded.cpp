// The traffic counters of an IP-traffic link, counted by the flow classification.
#include <cstdint>

#include "core/data/DBAccess.h"
#include "core/data/records/slink_info.h"
#include "foundation/DBAError.h"

// Adds bytes and cost to a link's per-class counters and blocks its account once a class passes
// its quota; counting and blocking are separate steps, tied by the flag in is_quota_executed.
void DBAccess::count_downloaded(int link_id, int tclass_id, int64_t bytes, double cost, uint8_t prepaid) {
  if (add_downloaded(link_id, tclass_id, bytes, cost, prepaid)) block_for_quota(link_id, tclass_id);
}

void DBAccess::block_for_quota(int link_id, int tclass_id) {
  try {
    block_account4slink(link_id);
  } catch (const OBX::DBAError&) {
    // Not made: the next flow past the quota tries again.
    get_iptraffic_slink_iter(link_id).is_quota_executed[tclass_id] = false;
    throw;
  }
}

bool DBAccess::add_downloaded(int link_id, int tclass_id, int64_t bytes, double cost, uint8_t prepaid) {
  iptraffic_slink_info& link = get_iptraffic_slink_iter(link_id);
  int64_t& qnt = link.qnt[tclass_id];
  qnt += bytes;
  link.discounted[tclass_id] += cost;
  if (prepaid) link.downed_as_prepaid[tclass_id] += bytes;
  auto quota = link.traffic_quota.find(tclass_id);
  // With a quota of 1000, a total of 1000 returns false and 1001 goes on; a quota of 0 sets no
  // limit.
  if (quota == link.traffic_quota.end() || quota->second == 0 || qnt <= quota->second) return false;
  auto executed = link.is_quota_executed.find(tclass_id);
  if (executed != link.is_quota_executed.end() && executed->second) return false;
  // Set before the block is made, so later calls return false above unless block_for_quota fails
  // and clears it.
  link.is_quota_executed[tclass_id] = true;
  return true;
}
