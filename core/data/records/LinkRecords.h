#pragma once
// The cache records of a link that a flow's pricing reads (DBAccess::find_link_records); null
// where the cache has none. Valid under the hold of mask kLockCache they were found in, while
// nothing erases them.
struct slink_info;
struct account_info;
struct user_info;
struct periodic_slink_info;
struct iptraffic_slink_info;

struct LinkRecords {
  int link_id = 0;
  slink_info* slink = nullptr;
  account_info* account = nullptr;
  user_info* user = nullptr;
  periodic_slink_info* periodic = nullptr;
  iptraffic_slink_info* iptraffic = nullptr;
};
