#pragma once
// Cached service links: the service_links row and one record per link kind.

struct slink_info {
  int id = 0;
  int service_id = 0;
  int account_id = 0;
  int user_id = 0;
  int tariff_link_id = 0;  // the account's tariff pair the link was made through; 0 none
};

struct periodic_slink_info {
  int id = 0;
  int is_blocked = 0;  // block bits of the link
  int discount_period_id = 0;
};

struct iptraffic_slink_info {
  int id = 0;
  int ip_group_id = 0;  // the IP group whose addresses belong to the link
};

struct once_slink_info {
  int id = 0;
};

struct hotspot_slink_info {
  int id = 0;
};

struct dialup_slink_info {
  int id = 0;
};
