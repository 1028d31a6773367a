#pragma once
// The soak test's subscribers, made rather than shipped: n IP-traffic subscribers on one
// service, each with an account (balance 100, no credit, no taxes, no dealer), a user and an
// IP-traffic link with an address group of its own, built like tests/fixtures/iptraffic_e2e.sql
// (class 1 takes every flow at 1.0 per unit from border 0, one open period until 2033).
// Subscriber i owns the 4-address slot at 10.1.0.0 + 4i: the whole /30, or only its first
// address for every fourth one, so the rest of that slot is uncovered. Pure data: no I/O.
#include <cstdint>
#include <string>
#include <vector>

struct SoakSubscriber {
  int account_id = 0;
  int user_id = 0;
  int link_id = 0;  // also the link's downloaded_id
  int ip_group_id = 0;
  uint32_t net = 0;   // host order
  uint32_t mask = 0;  // host order
  uint32_t size() const { return ~mask + 1; }
};

// Distinct id ranges for accounts, links and groups, so a swapped id shows.
std::vector<SoakSubscriber> make_soak_subscribers(int n);

// The first address past every subscriber's slot; everything from it up to 10.1.255.255 is
// uncovered.
uint32_t soak_first_free_address(int n);

// Every row the subscribers need, after sql/schema.sql into an empty database: statements
// separated by ';'.
std::string soak_fixture_sql(const std::vector<SoakSubscriber>& subscribers);
