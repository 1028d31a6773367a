#pragma once
// Cached services: the services_data row and one record per service type.

enum ServiceType : int {
  kServiceOnce = 1,
  kServicePeriodic = 2,
  kServiceIPTraffic = 3,
  kServiceHotspot = 4,
  kServiceDialup = 5,
  kServiceTelephony = 6,
};

struct service_info {
  int id = 0;
  int service_type = 0;
  int tariff_id = 0;
  int parent_service_id = 0;
};

struct periodic_service_info {
  int id = 0;
  double cost = 0;  // the fee per discount period
};

struct iptraffic_service_info {
  int id = 0;
};

struct once_service_info {
  int id = 0;
};

struct hotspot_service_info {
  int id = 0;
};

struct dialup_service_info {
  int id = 0;
};
