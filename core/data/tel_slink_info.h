#pragma once
// Cached telephony data: services, links, directions and zones.

struct tel_service_info {
  int id = 0;
};

struct tel_slink_info {
  int id = 0;
};

struct tel_direction_info {
  int id = 0;
};

struct tel_zone_info {
  int id = 0;
};
