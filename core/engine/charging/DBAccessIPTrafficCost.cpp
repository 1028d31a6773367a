// The cost of IP traffic over a class's tariff borders (prepaid units first, groups of classes
// priced by their formula), and the write of a link's per-class counters to `downloaded`.
// No lock here: the flow's charge holds mask kLockCache.
#include <cinttypes>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "core/data/DBAccess.h"
#include "core/data/MoneyTransaction.h"
#include "foundation/DBAError.h"
#include "foundation/TextUtils.h"

namespace {

// A class without a border list of its own is free traffic.
const border_table& free_borders() {
  static const border_table table{{0, 0.0}};
  return table;
}

// The unit of every price: bytes_in_kbyte squared, in 64 bits (65536 squared is 2^32).
int64_t cost_unit(const DBACache* cache) {
  const int64_t k = cache->bytes_in_kbyte;
  return k * k;
}

double piece_cost(int64_t bytes, double price, int64_t unit) {
  return static_cast<double>(static_cast<long double>(bytes) * price / static_cast<long double>(unit));
}

}  // namespace

void DBAccess::__calculate_cost(int link_id, int tclass_id, int64_t bytes, std::vector<CostPiece>* pieces,
                                std::vector<int>* classes) {
  pieces->clear();
  CostPiece free_piece;
  free_piece.discount_period_id = get_discount_period4slink(link_id);
  free_piece.tclass_id = tclass_id;

  iptraffic_slink_info& link = get_iptraffic_slink_iter(link_id);
  const int64_t qnt = link.qnt[tclass_id];
  const int64_t downed = link.downed_as_prepaid[tclass_id];

  const iptraffic_service_info& service = get_iptraffic_service_iter(get_slink_iter(link_id).service_id);
  const auto group = service.groups.find(tclass_id);
  const int group_id = group == service.groups.end() ? 0 : group->second;
  const auto formula = group_id == 0 ? service.formulas.end() : service.formulas.find(group_id);
  if (formula == service.formulas.end()) {
    cost_over_borders(link_id, tclass_id, downed, qnt, bytes, pieces);
    return;
  }

  switch (formula->second) {
    case 0:
      cost_over_borders(link_id, tclass_id, downed, qnt, bytes, pieces);
      return;
    case 1: {
      // The leading class pays; the others pay only for what takes them past it.
      auto leader = link.group_leaders.find(group_id);
      if (leader == link.group_leaders.end()) {
        recalc_group_leaders(link);
        leader = link.group_leaders.find(group_id);
        if (leader == link.group_leaders.end())
          throw OBX::DBAGlukError(format_string("__calculate_cost, slink_id %i, gluk with leader", link_id));
      }
      const int leader_class = leader->second;
      if (leader_class == 0 || leader_class == tclass_id) {
        cost_over_borders(link_id, tclass_id, downed, qnt, bytes, pieces);
        return;
      }
      const int64_t leader_qnt = link.qnt[leader_class];
      if (qnt + bytes <= leader_qnt) {
        free_piece.bytes = bytes;
        pieces->push_back(free_piece);
        return;
      }
      const int64_t part = leader_qnt - qnt;
      if (part < 0) throw OBX::DBAGlukError(format_string("gluk leader tclass slink %i", link_id));
      free_piece.bytes = part;
      pieces->push_back(free_piece);
      bytes -= part;
      link.downed_as_prepaid[tclass_id] = link.downed_as_prepaid[leader_class];
      leader->second = tclass_id;
      // The rest is priced from where the class stood before this flow.
      cost_over_borders(link_id, tclass_id, downed, qnt, bytes, pieces);
      return;
    }
    case 2:
      // Every class of the group pays for the whole flow, in class id order.
      for (const auto& [member, member_group] : service.groups) {
        if (member_group != group_id) continue;
        cost_over_borders(link_id, member, link.downed_as_prepaid[member], link.qnt[member], bytes, pieces);
        if (classes) classes->push_back(member);
      }
      return;
    default:
      return;  // an unknown formula prices nothing
  }
}

void DBAccess::cost_over_borders(int link_id, int tclass_id, int64_t downed_as_prepaid, int64_t qnt, int64_t bytes,
                                 std::vector<CostPiece>* pieces) {
  iptraffic_slink_info& link = get_iptraffic_slink_iter(link_id);
  const int64_t total_prepaid =
      get_prorated_prepaid(link_id, tclass_id) + link.custom_prepay[tclass_id] + link.old_prepay[tclass_id];

  if (total_prepaid > 0 && downed_as_prepaid < total_prepaid) {
    int64_t prepaid_part = bytes;
    if (downed_as_prepaid + bytes <= total_prepaid) {
      bytes = 0;
    } else {
      prepaid_part = total_prepaid - downed_as_prepaid;
      bytes -= prepaid_part;
    }
    CostPiece p;
    p.prepaid = 1;
    p.bytes = prepaid_part;
    p.tclass_id = tclass_id;
    pieces->push_back(p);
    qnt += prepaid_part;
  }

  const int service_id = get_slink_iter(link_id).service_id;
  const iptraffic_service_info& service = get_iptraffic_service_iter(service_id);
  const auto own = service.borders.find(tclass_id);
  const border_table& borders = own == service.borders.end() ? free_borders() : own->second;
  if (borders.empty())
    throw OBX::DBAGlukError(
        format_string("empty border for service_id %i and tclass_id %i", service_id, tclass_id));
  if (bytes <= 0) return;

  int64_t position = qnt - total_prepaid;
  const int64_t first = borders.begin()->first;
  if (first > 0) throw OBX::DBAGlukError(format_string("big base gluk, first border %i", static_cast<int>(first)));
  auto current = borders.upper_bound(position);
  if (current == borders.begin())
    throw OBX::DBAGlukError(format_string("big classif gluk, about gluk i->first: %i, downloaded: %i",
                                          static_cast<int>(first), static_cast<int>(position)));
  --current;

  const int64_t unit = cost_unit(cache_);
  const int period_id = get_periodic_slink_iter(link_id).discount_period_id;
  for (;;) {
    CostPiece p;
    p.price = current->second;
    p.discount_period_id = period_id;
    p.tclass_id = tclass_id;
    const auto next = std::next(current);
    if (next == borders.end() || next->first >= position + bytes) {
      // Ending exactly on the next border is still the current border's price.
      p.bytes = bytes;
      p.cost = piece_cost(bytes, p.price, unit);
      pieces->push_back(p);
      return;
    }
    const int64_t part = next->first - position;
    p.bytes = part;
    p.cost = piece_cost(part, p.price, unit);
    pieces->push_back(p);
    position = next->first;
    bytes -= part;
    current = next;
  }
}

int64_t DBAccess::get_downloaded_qnt(int link_id, int tclass_id) {
  return get_iptraffic_slink_iter(link_id).qnt[tclass_id];
}

void DBAccess::commit_ip_traffic_downloaded(int link_id, int tclass_id) {
  SQLResult r;
  select_ip_traffic_downloaded(link_id, tclass_id, &r);
  write_ip_traffic_downloaded(link_id, tclass_id, r);
}

void DBAccess::select_ip_traffic_downloaded(int link_id, int tclass_id, SQLResult* rows) {
  const int id = get_iptraffic_slink_iter(link_id).downloaded_id;
  MoneyTransaction::select_later(
      this,
      format_string("SELECT qnt FROM downloaded WHERE is_deleted=0 AND downloaded_id='%i' AND tclass_id='%i'", id,
                    tclass_id),
      rows);
}

void DBAccess::select_ip_traffic_downloaded(const std::vector<std::pair<int, int>>& link_classes) {
  DBCtx::Transaction* tx = MoneyTransaction::open_transaction();
  if (!tx || !tx->downloaded_asked.empty()) return;
  std::string where;
  for (const auto& [link_id, tclass_id] : link_classes) {
    // A link that is not there fails its charge where it always did.
    const auto link = cache_->iptraffic_slinks.find(link_id);
    if (link == cache_->iptraffic_slinks.end()) continue;
    if (!tx->downloaded_asked.emplace(link->second.downloaded_id, tclass_id).second) continue;
    where += format_string("%s(downloaded_id='%i' AND tclass_id='%i')", where.empty() ? "" : " OR ",
                           link->second.downloaded_id, tclass_id);
  }
  if (where.empty()) return;
  MoneyTransaction::select_later(
      this, "SELECT downloaded_id,tclass_id FROM downloaded WHERE is_deleted=0 AND (" + where + ")",
      &tx->downloaded_rows);
}

void DBAccess::write_ip_traffic_downloaded(int link_id, int tclass_id, const SQLResult& rows) {
  iptraffic_slink_info& link = get_iptraffic_slink_iter(link_id);
  const int64_t qnt = link.qnt[tclass_id];
  const double discounted = link.discounted[tclass_id];
  link.old_prepay[tclass_id];
  link.custom_prepay[tclass_id];
  const int64_t downed = link.downed_as_prepaid[tclass_id];
  link.traffic_quota[tclass_id];

  const int id = link.downloaded_id;
  if (rows.rows.size() > 1)
    throw OBX::DBAGlukError(format_string(
        "commit_ip_traffic_downloaded: database gluk, more than one lines with downloaded_id=%i and tclass_id=%i", id,
        tclass_id));
  // The result is not read: inside a charge it goes with its next statement. Money in full
  // "%lf": six significant digits would round what the next fill reloads. A new row gets its
  // values at once (the server runs one statement, not an INSERT and its UPDATE); inside a
  // transaction it goes with the COMMIT, with the transaction's other new rows, and a second
  // charge of the class there (whose read finds no row yet) gives the held row its values.
  if (rows.rows.empty()) {
    MoneyTransaction::insert_later(
        this, "INSERT INTO downloaded(downloaded_id,tclass_id,qnt,old_prepay,discounted,downed_as_prepaid) VALUES",
        format_string("('%i','%i','%" PRId64 "','0','%lf','%" PRId64 "')", id, tclass_id, qnt, discounted, downed),
        format_string("%i,%i", id, tclass_id));
    return;
  }
  // A deleted row with the same ids is history and keeps its values.
  MoneyTransaction::exec_later(
      this, format_string("UPDATE downloaded SET qnt='%" PRId64 "', discounted='%lf', downed_as_prepaid='%" PRId64
                          "' WHERE is_deleted=0 AND downloaded_id='%i' AND tclass_id='%i'",
                          qnt, discounted, downed, id, tclass_id));
}
