/*
 * Prices dial-up and telephony sessions by their tariff, and runs the same tariff forward to find
 * how many seconds the account's money buys. The dial-up and telephony methods take the data lock,
 * look up the service and the stored link, and hand the cost table and counters to CalculateCost.
 * It picks the tariff entry and drives one Engine: time ranges cut the session into stretches, and
 * prepaid and borders cut a stretch into cost_info parts. CalculateCost only reads the counters;
 * dialup_cost and tel_cost update them afterwards, then pass one discount per part to the cache.
 */
#include "radius_server/cost/CostCalculator.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <iterator>

#include "foundation/DBAError.h"
#include "foundation/Logger.h"
#include "radius_server/cache/RadiusCache.h"

namespace {

const char kUT[] = "UT";
constexpr int kStopSessionLimit = 86400;
constexpr int kTelSessionLimit = 210909;

// Throws, so a session that breaks a rule never reaches update_counters and the stored counters
// stay as they were. The text is cut at 255 characters.
[[noreturn]] __attribute__((format(printf, 1, 2))) void fail(const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  throw OBX::DBAGlukError(text);
}

// L = 0: 0; L < a: up to the next multiple of c when that stays within a, else up to a;
// L >= a: up to the next multiple of b (b <= 1: none).
int64_t session_addon(int64_t length, int64_t a, int64_t b, int64_t c) {
  if (length <= 0) return 0;
  if (length < a) {
    // With a = 30 and c = 10, a length of 7 gets 3 (10 fits within 30). With a = 28, a length of
    // 25 would round to 30, past a, so it gets 3 to end at 28 instead.
    if (c != 0) {
      const int64_t up = (c - length % c) % c;
      if (a >= length + up) return up;
    }
    return a - length;
  }
  if (b <= 1) return 0;
  // With b = 60, a length of 61 gets 59 and a length of 120 gets 0; the outer modulo turns a full
  // step of b into 0.
  return (b - length % b) % b;
}

// The multiplier that holds at t and up to when.
struct Stretch {
  // Negative means the time is denied.
  double mult = 1.0;
  int tr_id = 0;
  time_t end = 0;  // where it stops holding; 0 none ahead
};

// One CalculateCost run: the resolved entry and the working counters of the session.
class Engine {
 public:
  // The table and entry are held by reference and the parts by pointer, so they must outlive the
  // engine. The counters come in as plain numbers: what the engine takes changes its own copies,
  // not the link's.
  Engine(CostCalculator* calc, int link_id, const CostTable& table, const CostEntry& entry, int64_t prepaid_total,
         int64_t downed, int64_t downloaded, std::vector<cost_info>* parts)
      : calc_(calc),
        link_id_(link_id),
        table_(table),
        entry_(entry),
        prepaid_total_(prepaid_total),
        downed_(downed),
        downloaded_(downloaded),
        parts_(parts) {}

  // The first of the entry's time ranges whose window holds t; else -1 (deny) or 1.0 up to
  // the nearest window ahead. A window ahead must start after t, so every stretch moves on.
  Stretch at(time_t t, bool deny) const {
    Stretch out;
    out.mult = deny ? -1.0 : 1.0;
    // The order of the multipliers decides between overlapping windows: the first match returns at
    // once. An id without a known time range is passed over.
    for (const auto& [tr_id, mult] : entry_.multipliers) {
      const TimeRange* range = calc_->get_time_range(tr_id);
      if (!range) continue;
      time_t start = 0, end = 0;
      if (range->find_window(t, &start, &end)) {
        if (end > t) return Stretch{mult, tr_id, end};
        continue;
      }
      // No window of this range holds t, so its next start may be where the default multiplier
      // stops. The earliest such start wins, unless a later range in the list turns out to hold t.
      if (start > t && (out.end == 0 || start < out.end)) out.end = start;
    }
    return out;
  }

  void add(int type, bool deny, double base_cost, int64_t size, int tr_id, double mult) {
    cost_info part;
    part.type = type;
    part.deny = deny ? 1 : 0;
    part.base_cost = base_cost;
    part.size = size;
    part.tr_id = tr_id;
    part.mult = mult;
    parts_->push_back(part);
    // A fixed charge has size 1 for one call, not a second, so it must not move the position among
    // the borders. Free time does count here.
    if (type != cost_info::kFixed) so_far_ += size;
  }

  // Prepaid first, then the borders from the key's position on.
  void walk_borders(int64_t q, double mult, int tr_id, bool deny) {
    // With 100 prepaid, 80 of it used and q = 50, 20 go out as a free part and 30 remain for the
    // borders. If downloaded is 80, the position below is 80 + 20 - 100 = 0, so paid time starts
    // at the first border.
    const int64_t left = prepaid_total_ - downed_;
    if (left > 0 && q > 0) {
      const int64_t take = std::min(left, q);
      add(cost_info::kFree, deny, 0, take, tr_id, mult);
      downed_ += take;
      taken_ += take;
      q -= take;
    }
    if (q <= 0) return;
    const std::map<int64_t, double>& borders = entry_.borders;
    // Since pos is never negative, a first border at or below 0 guarantees that upper_bound lands
    // past the first entry and std::prev stays valid. The map must not be empty either:
    // require_borders has to run before this.
    if (borders.begin()->first > 0) fail("first border >0 for slink %i", link_id_);
    // Counters reset by the core (code 44) may lie below the prepaid: price from the start.
    int64_t pos = std::max<int64_t>(downloaded_ + so_far_ - prepaid_total_, 0);
    // A border's price holds from its own position on: with borders at 0 and 10, pos 9 takes the
    // first and pos 10 the second.
    auto it = std::prev(borders.upper_bound(pos));
    while (q > 0) {
      auto next = std::next(it);
      // The last border has no upper end and takes all that is left. With borders at 0 and 10, pos
      // 4 and q = 20, the parts are 6 and 14.
      const int64_t take = next == borders.end() ? q : std::min(q, next->first - pos);
      add(cost_info::kBorder, deny, it->second, take, tr_id, mult);
      pos += take;
      q -= take;
      if (next == borders.end()) break;
      it = next;
    }
  }

  // Whether the time ranges deny some of [from, to).
  bool denied(time_t from, time_t to) const {
    for (time_t t = from; t < to;) {
      const Stretch s = at(t, true);
      if (s.mult < 0) return true;
      // No end means the same answer holds for the rest, so the jump to the limit finishes the
      // loop.
      t = s.end == 0 ? to : s.end;
    }
    return false;
  }

  void require_borders() const {
    if (entry_.borders.empty()) fail("empty border for slink %i", link_id_);
  }

  // The number of seconds a base cost pays for; a unit size of 0 counts as 1, which also avoids a
  // division by zero.
  double unit() const { return table_.unit_size == 0 ? 1.0 : static_cast<double>(table_.unit_size); }
  double cost_of(const cost_info& p) const {
    if (p.type == cost_info::kFixed) return p.base_cost;
    // For example 90 seconds at multiplier 0.5 and base cost 2 with a unit of 60 cost 90 * 0.5 * 2
    // / 60 = 1.5. A denied part has multiplier 0 or base cost 0 and so costs nothing.
    return static_cast<double>(p.size) * p.mult * p.base_cost / unit();
  }

  int64_t downed() const { return downed_; }
  int64_t downloaded() const { return downloaded_; }
  int64_t taken() const { return taken_; }
  std::vector<cost_info>& parts() { return *parts_; }

 private:
  CostCalculator* calc_;
  int link_id_;
  const CostTable& table_;
  const CostEntry& entry_;
  int64_t prepaid_total_;
  int64_t downed_;
  // Stays fixed during the run and excludes this session; so_far_ carries the movement.
  int64_t downloaded_;
  int64_t so_far_ = 0;  // what this session has been given so far
  int64_t taken_ = 0;   // prepaid taken
  std::vector<cost_info>* parts_;
};

// Quantities are stored by direction. A telephony key is taken as a zone, so its count is the sum
// over the zone's directions; a dial-up key is looked up directly. A direction without a count
// adds 0.
int64_t downloaded_for(CostCalculator* calc, const LinkCounters& counters, int key, bool telephony) {
  auto count = [&counters](int id) {
    auto it = counters.direction_counts.find(id);
    return it == counters.direction_counts.end() ? int64_t{0} : it->second;
  };
  if (!telephony) return count(key);
  int64_t sum = 0;
  for (int direction : calc->directions_of_zone(key)) sum += count(direction);
  return sum;
}

void log_parts(const std::vector<cost_info>& parts) {
  log_message_src(6, kUT, "%s", parts.empty() ? "empty cost into" : "cost info:");
  for (const cost_info& p : parts)
    log_message_src(6, kUT, "type %i\tdeny %i\tbase_cost %lf\tsize %8lli\ttr_id %i\tmult %lf\tadded %8lli\tsum %lf",
                    p.type, p.deny, p.base_cost, static_cast<long long>(p.size), p.tr_id, p.mult,
                    static_cast<long long>(p.added), p.sum);
}

// After a Stop: the session's quantity, prepaid, value and reached limits go into the stored counters.
void update_counters(LinkCounters& counters, int direction, const CostResult& result) {
  // Must run after CalculateCost: the engine adds the session's own quantity to the stored count
  // itself, so updating first would count it twice and shift the borders.
  counters.direction_counts[direction] += result.total;
  if (result.prepaid > 0) counters.prepaid[result.key].downed_as_prepaid += result.prepaid;
  counters.key_values[result.key] = static_cast<int>(std::min<int64_t>(result.total, INT32_MAX));
  // The mark stays with the link, so a later session on this key reports the limit as reached
  // whatever its length.
  for (int key : result.reached_keys) counters.limits[key].reached = 1;
}

int clamp_timeout(int timeout) { return std::max(timeout, 0); }

// Balance and credit of the link's account; false, logged, when there is none.
bool money_of(const NameHolder* src, const RadiusCache& cache, int account_id, int link_id, double* money) {
  AccountEntry account;
  if (cache.get_account(account_id, &account) != 0) {
    log_message(src, 3, "No account info for AID %d from slink %d", account_id, link_id);
    return false;
  }
  *money = account.balance + account.credit;
  return true;
}

}  // namespace

CostCalculator::CostCalculator(RadiusCache* cache) : NameHolder("RADIUS Tarif"), cache_(cache) {
  log_message(this, 6, "Created...");
}

// Takes no account of link or key; CalculateCost adds the link's own old and custom prepaid to
// this.
int64_t CostCalculator::get_prepaid(int, int, const CostEntry& entry) { return entry.prepaid; }

std::vector<int> CostCalculator::directions_of_zone(int zone) { return cache_->directions().directions_of_zone(zone); }

// May be null for an unknown id, which Engine::at skips. The pointer leads into the cache, so the
// callers here hold the data lock while using it.
const TimeRange* CostCalculator::get_time_range(int tr_id) { return cache_->find_time_range(tr_id); }

// Runs in one of two modes. Without calc_timeout it prices [start, stop) into parts and result;
// with it, stop and quantity are ignored and *session_timeout gets the seconds that money allows
// from start. parts and result may be null. A given parts vector must come in empty, because the
// sums and the rounding run over its whole content.
void CostCalculator::CalculateCost(int link_id, const CostTable& table, const LinkCounters& counters, int key,
                                   const std::vector<int>& fallback_keys, time_t start, time_t stop,
                                   int64_t quantity, std::vector<cost_info>* parts, CostResult* result,
                                   bool deny_outside, bool calc_timeout, double money, int* session_timeout,
                                   int session_limit, bool telephony) {
  session_limit = std::max(session_limit, 1);
  if (calc_timeout && !session_timeout) fail("CalculateCost: calc_timeout && session_timeout==0");
  std::vector<cost_info> local_parts;
  if (!parts) parts = &local_parts;
  CostResult local_result;
  if (!result) result = &local_result;
  if (calc_timeout) {
    *session_timeout = 0;
    // An empty session makes the free time and rounding steps below fall away.
    stop = start;
    quantity = 0;
  }

  // The tariff key: the given one, else the first fallback the table has.
  auto entry_it = table.entries.find(key);
  // Fallbacks are tried in order and only while nothing has matched; result->key then names the
  // entry found, and prepaid and limits are looked up under that key.
  for (size_t i = 0; entry_it == table.entries.end() && i < fallback_keys.size(); ++i)
    entry_it = table.entries.find(fallback_keys[i]);
  // No tariff at all: a timeout is 0 when time outside the ranges is denied, else -1 for "no price
  // known". A finished session becomes a single part under the key asked for, so its quantity can
  // still be counted.
  if (entry_it == table.entries.end()) {
    result->key = key;
    if (calc_timeout) {
      *session_timeout = deny_outside ? 0 : -1;
    } else if (quantity > 0) {
      cost_info part;
      part.size = quantity;
      part.deny = start != stop && deny_outside ? 1 : 0;
      parts->push_back(part);
      result->total = quantity;
    }
    return;
  }
  result->key = entry_it->first;
  const CostEntry& entry = entry_it->second;

  auto prepaid_it = counters.prepaid.find(result->key);
  const PrepaidCounts prepaid = prepaid_it == counters.prepaid.end() ? PrepaidCounts{} : prepaid_it->second;
  // For example an entry with 600, plus 100 old and 50 custom, gives 750; with 700 already used,
  // 50 are left for this session.
  const int64_t prepaid_total = get_prepaid(link_id, result->key, entry) + prepaid.old_prepaid + prepaid.custom_prepaid;
  const int64_t downloaded = downloaded_for(this, counters, result->key, telephony);
  Engine engine(this, link_id, table, entry, prepaid_total, prepaid.downed_as_prepaid, downloaded, parts);

  const int64_t length = stop - start;
  // From here on quantity equals stop - start. The free time and the rounding change both sides
  // alike, so walking the clock to stop hands out exactly quantity.
  if (!calc_timeout && quantity != length) fail("entire_quantity!=session_end-session_start for telephony");
  // start moves past the free time below; this keeps the real beginning for the checks and the
  // limit.
  const time_t session_start = start;

  // Free time: the first seconds of the session.
  if (!calc_timeout && table.free_time > 0 && length > 0) {
    const int64_t free = std::min<int64_t>(table.free_time, length);
    // A session of 100 with 10 free gets a free part of 10 and goes on with 90. One that fits into
    // the free time becomes a single whole-free part and leaves quantity 0, so no fixed charge,
    // rounding or border follows.
    if (quantity > free) {
      engine.add(cost_info::kFree, false, 0, free, 0, 0);
    } else {
      const bool deny = deny_outside && engine.denied(start, start + free);
      engine.add(cost_info::kWholeFree, deny, 0, free, 0, deny ? 0 : 1.0);
    }
    start += free;
    quantity -= free;
  }

  int64_t addon = 0;
  if (!calc_timeout && quantity > 0) {
    // The rounding goes by the full length, free time included. With 10 free and both intervals
    // 60, a session of 70 gets 50 added: 60 paid seconds become 110, and 120 are counted in all.
    addon = session_addon(length, table.first_interval, table.incremental_interval, table.first_interval_around);
    log_message_src(6, kUT, "session_addon <%d>", static_cast<int>(addon));
    quantity += addon;
    stop += addon;
  }

  // The per-key limits: reached before, or by this session.
  auto limit_it = counters.limits.find(result->key);
  // A limit of 0 or less means none. The test only marks the result and does not shorten or
  // reprice the session; quantity here holds the rounding but not the free time.
  if (limit_it != counters.limits.end() && limit_it->second.limit > 0 &&
      (limit_it->second.reached || downloaded + quantity >= limit_it->second.limit)) {
    result->limit_reached = true;
    result->reached_keys.push_back(result->key);
  }
  if (start > stop) fail("session_start>session_end in CalculateCost");

  const bool pricing = calc_timeout || quantity > 0;
  // In timeout mode the charge is set aside first: with 5 in money and a charge of 6, money is -1,
  // the loop below never starts and the timeout is 0.
  if (pricing && table.fixed_call_cost != 0) {
    if (calc_timeout)
      money -= table.fixed_call_cost;
    else
      engine.add(cost_info::kFixed, false, table.fixed_call_cost, 1, 0, 1.0);
  }
  if (pricing) engine.require_borders();

  if (!calc_timeout) {
    for (time_t t = start; t < stop;) {
      if (t < session_start) fail("t<session_start in CalculateCost");
      const Stretch s = engine.at(t, deny_outside);
      // The stretch is cut at the session's end, so the last one does not run over.
      const time_t end = s.end == 0 || s.end > stop ? stop : s.end;
      log_message_src(6, kUT, "tel tarification for slink %i, tr_id %i, mult %lf, next %i ", link_id, s.tr_id, s.mult,
                      static_cast<int>(end));
      const int64_t q = end - t;
      if (q <= 0) fail("q<=0 in CalculateCost");
      const bool deny = s.mult < 0;
      // Denied time is entered with multiplier 0: it sums to 0 but still counts in the session's
      // total.
      engine.walk_borders(q, deny ? 0 : s.mult, s.tr_id, deny);
      t = end;
    }
    log_parts(engine.parts());
    // The rounding lies at the end of the session.
    for (auto it = parts->rbegin(); it != parts->rend() && addon > 0; ++it) {
      if (it->type == cost_info::kFixed) continue;
      // Spread from the last part backwards: with 50 to place, a last part of 20 takes 20 and the
      // one before it the other 30. The fixed charge is skipped as it holds no time.
      it->added = std::min(addon, it->size);
      addon -= it->added;
    }
    if (addon > 0) fail("at the end session_added>0");
    result->total = 0;
    for (cost_info& p : *parts) {
      p.sum = engine.cost_of(p);
      // The total includes free time, denied time and rounding; the fixed charge is left out.
      if (p.type != cost_info::kFixed) result->total += p.size;
    }
    result->prepaid = engine.taken();
    return;
  }

  log_message_src(6, kUT, "calc timeout");
  int64_t timeout = 0;
  const time_t limit_end = session_start + session_limit;
  // Money of exactly 0 still enters the loop, because prepaid or zero-priced time can extend the
  // session without it.
  for (time_t t = start; money >= 0 && t < limit_end;) {
    log_message_src(6, kUT, "t %i, left money %lf", static_cast<int>(t), money);
    const Stretch s = engine.at(t, deny_outside);
    const time_t end = s.end == 0 || s.end > limit_end ? limit_end : s.end;
    log_message_src(6, kUT, "tr_id %i, mult %lf, next %i", s.tr_id, s.mult, static_cast<int>(end));
    // The session may last only up to a denied stretch, so what has been gathered so far is the
    // answer.
    if (s.mult < 0) break;
    const int64_t q = end - t;
    log_message_src(6, kUT, "quantity %i for borders", static_cast<int>(q));
    // parts keeps growing over the stretches; only those added from here on are still to be paid.
    const size_t first_new = parts->size();
    engine.walk_borders(q, s.mult, s.tr_id, false);
    log_message_src(6, kUT, "after borders q=%i, downloaded=%i, downed_as_prepaid=%i cost_info size <%d>",
                    static_cast<int>(q), static_cast<int>(engine.downloaded()), static_cast<int>(engine.downed()),
                    static_cast<int>(parts->size()));
    const int64_t old_timeout = timeout;
    bool exhausted = false;
    for (size_t i = first_new; i < parts->size() && money >= 0 && !exhausted; ++i) {
      const cost_info& p = (*parts)[i];
      if (p.type == cost_info::kFree || p.base_cost == 0) {
        timeout += p.size;
        log_message_src(6, kUT, "added prepaid %i", static_cast<int>(p.size));
        continue;
      }
      const double cost = engine.cost_of(p);
      // Money that just covers the part drops to 0 and the walk goes on: free time right after it
      // still counts, while a priced part then gives a share of 0 and ends the session.
      if (cost <= money) {
        timeout += p.size;
        money -= cost;
        log_message_src(6, kUT, "added entire %i", static_cast<int>(p.size));
        continue;
      }
      // With 60 seconds costing 3 and money of 1, the share is 20. The small addend keeps a result
      // such as 19.9999999999 from being floored to 19.
      const int64_t share = static_cast<int64_t>(std::floor(static_cast<double>(p.size) * (money / cost) + 1e-9));
      timeout += share;
      money = 0;
      // Later time that costs nothing would not join on: the session ends here.
      exhausted = true;
      log_message_src(6, kUT, "added %i from %i, left_money <%f>", static_cast<int>(share), static_cast<int>(p.size),
                      money);
    }
    log_message_src(6, kUT, " i==cost_info->end()");
    log_message_src(6, kUT, "session_timeout <%d> session_limit <%d> old_session_timeout <%d>",
                    static_cast<int>(std::min<int64_t>(timeout, INT32_MAX)), session_limit,
                    static_cast<int>(old_timeout));
    if (exhausted || timeout - old_timeout < 1 || timeout > session_limit) {
      log_message_src(6, kUT,
                      "session_timeout > session_limit or session_timeout - old_session_timeout too small. "
                      "Breaking ...");
      break;
    }
    t = end;
  }
  *session_timeout = static_cast<int>(std::min<int64_t>(timeout, session_limit));
  result->total = *session_timeout;
  result->prepaid = engine.taken();
}

int CostCalculator::max_dialup_time(const DLink& link, time_t t) {
  CacheLockGuard guard(*cache_, CacheLockGuard::kData);
  double money = 0;
  if (!money_of(this, *cache_, link.account_id, link.link_id, &money)) return 0;
  // The stored service, not a copy: data_lock is held throughout.
  const DialUpService* service = cache_->find_dialup_service(link.service_id);
  if (!service) {
    log_message(this, 3, "No service info for Dialup service %d from slink %d", link.service_id, link.link_id);
    return 0;
  }
  // The counters come from the stored link and not from the caller's, whose counts may be behind.
  const DLink* stored = cache_->find_dialup_link(link.link_id);
  if (!stored) {
    log_message(this, 3, "Unable to find Dialup link: %d", link.link_id);
    return 0;
  }
  int timeout = 0;
  // Dial-up uses the single key 1, the same one dialup_cost counts under. Time outside the ranges
  // is denied, and the service's cost_param caps the session, with values below 1 taken as 1.
  CalculateCost(link.link_id, service->cost_table, stored->counters, 1, {}, t, t, 0, nullptr, nullptr, true, true,
                money, &timeout, service->cost_param);
  return clamp_timeout(timeout);
}

int CostCalculator::max_tel_time(const TelLink& link, time_t t, int zone, int direction) {
  CacheLockGuard guard(*cache_, CacheLockGuard::kData);
  double money = 0;
  if (!money_of(this, *cache_, link.account_id, link.link_id, &money)) return 0;
  const TelService* service = cache_->find_tel_service(link.service_id);
  if (!service) {
    log_message(this, 3, "No service info for telephony service %d from slink %d", link.service_id, link.link_id);
    return 0;
  }
  const TelLink* stored = cache_->find_tel_link(link.link_id);
  if (!stored) {
    log_message(this, 3, "Unable to find Tel link: %d", link.link_id);
    return 0;
  }
  // The zone's tariff comes first and the direction's only if the zone has none; direction 0 means
  // there is none to try.
  std::vector<int> fallback;
  if (direction != 0) fallback.push_back(direction);
  int timeout = 0;
  // Unlike dial-up, time outside the ranges is not denied here but runs at multiplier 1.0.
  CalculateCost(link.link_id, service->cost_table, stored->counters, zone, fallback, t, t, 0, nullptr, nullptr, false,
                true, money, &timeout, kTelSessionLimit, true);
  // No tariff for the zone gives -1: no price known, no call.
  return clamp_timeout(timeout);
}

double CostCalculator::dialup_cost(const DLink& link, time_t start, time_t stop, int session_no) {
  CacheLockGuard guard(*cache_, CacheLockGuard::kData);
  const DialUpService* service = cache_->find_dialup_service(link.service_id);
  if (!service) {
    log_message(this, 3, "No service info for Dialup service %d from slink %d", link.service_id, link.link_id);
    return 0;
  }
  // A Stop dated before its start is a session of no length.
  stop = std::max(stop, start);
  // Changed in place below, under the same lock. A link no longer in the cache is still priced,
  // from empty counters, and nothing is stored for it.
  DLink* stored = cache_->find_dialup_link(link.link_id);
  const LinkCounters none;
  std::vector<cost_info> parts;
  CostResult result;
  CalculateCost(link.link_id, service->cost_table, stored ? stored->counters : none, 1, {}, start, stop, stop - start,
                &parts, &result, true, false, 0, nullptr, kStopSessionLimit);
  if (stored) update_counters(stored->counters, 1, result);
  double cost = 0;
  // One discount goes out per part; its result is ignored, so the returned cost is the same
  // whether or not it was sent.
  for (const cost_info& p : parts) {
    DialupDiscount d;
    d.local_number = session_no;
    d.link_id = link.link_id;
    d.account_id = link.account_id;
    d.service_id = link.service_id;
    d.type = p.type;
    d.deny = p.deny;
    d.base_cost = p.base_cost;
    d.size = p.size;
    d.added = p.added;
    d.tr_id = p.tr_id;
    d.mult = p.mult;
    d.sum = p.sum;
    (void)cache_->dialup_discount(d);
    cost += p.sum;
  }
  return cost;
}

double CostCalculator::tel_cost(const TelLink& link, time_t start, time_t stop, int session_no, int zone,
                                int direction) {
  log_message(this, 7, "UT for telephony called. tkey:%d start:%d stop:%d", zone, static_cast<int>(start),
              static_cast<int>(stop));
  CacheLockGuard guard(*cache_, CacheLockGuard::kData);
  const TelService* service = cache_->find_tel_service(link.service_id);
  if (!service) {
    log_message(this, 3, "No service info for Telephony service %d from slink %d", link.service_id, link.link_id);
    return 0;
  }
  // CalculateCost throws when stop lies before start; equal times give a quantity of 0 and a cost
  // of 0.
  stop = std::max(stop, start);
  std::vector<int> fallback;
  if (direction != 0) fallback.push_back(direction);
  log_message(this, 7, "Telephony service <%d> free time <%d>", service->service_id,
              static_cast<int>(service->cost_table.free_time));
  TelLink* stored = cache_->find_tel_link(link.link_id);
  const LinkCounters none;
  std::vector<cost_info> parts;
  CostResult result;
  CalculateCost(link.link_id, service->cost_table, stored ? stored->counters : none, zone, fallback, start, stop,
                stop - start, &parts, &result, false, false, 0, nullptr, kStopSessionLimit, true);
  // Counted under the direction and not the zone, because downloaded_for builds a zone's count
  // from its directions.
  if (stored) update_counters(stored->counters, direction, result);
  double cost = 0;
  for (const cost_info& p : parts) {
    cost += p.sum;
    log_message(this, 7, "UT cost_info sum:%.4f setup_time <%d>", p.sum, static_cast<int>(start));
    VoipDiscount d;
    d.local_number = session_no;
    d.link_id = link.link_id;
    d.account_id = link.account_id;
    d.service_id = link.service_id;
    // The zone asked for, even when the direction's tariff set the price.
    d.tariff_key = zone;
    d.seconds = static_cast<int>(p.size);
    d.amount = p.sum;
    // A running total up to this part: parts of 1.0 and 0.5 are sent with totals 1.0 and 1.5.
    d.total = cost;
    d.setup_time = static_cast<int>(start);
    (void)cache_->voip_discount(d);
    if (stored)
      for (const auto& [tkey, downloaded] : stored->counters.direction_counts)
        log_message(this, 7, "UT tkey <%i> downloaded <%i>", tkey, static_cast<int>(downloaded));
  }
  return cost;
}
