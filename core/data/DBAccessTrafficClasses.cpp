// Traffic classes: their loader, the match of one row against a flow record, the flow
// classifier the classification thread runs per flow and direction, and a class's display
// data for documents.
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "core/data/DBAccess.h"
#include "core/data/pool/RowColumns.h"
#include "core/data/records/FlowRecord.h"
#include "foundation/DBAError.h"
#include "foundation/LockSet.h"
#include "foundation/Logger.h"
#include "foundation/TextUtils.h"

namespace {

constexpr const char* kSource = "DBAccess";

// Every column keeps its 32-bit pattern: addresses above 2^31, negative ports.
using row_columns::bits_at;
// The cast keeps the bits and changes only the reading: the pattern 0xFFFFFFFF becomes -1.
int int_at(const std::vector<std::string>& row, size_t i) { return static_cast<int>(bits_at(row, i)); }
bool flag_at(const std::vector<std::string>& row, size_t i) { return bits_at(row, i) != 0; }

}  // namespace

// Classes go in first, then their rows. A detail row is attached only to a class already in the
// map, so rows of deleted classes end up in the verificator's report instead of the cache.
void DBAccess::load_tclasses() {
  DBACache* c = cache_;
  // Emptied first: a class deleted since the last fill must stop classifying.
  c->tclasses.clear();

  SQLResult classes;
  select("SELECT id, time_range_id, dont_save, local_traf_policy FROM t_class WHERE is_deleted='0'", &classes);
  for (const auto& row : classes.rows) {
    tclass_info& tc = c->tclasses[int_at(row, 0)];
    tc.details.clear();
    tc.time_range_id = int_at(row, 1);
    tc.dont_save = int_at(row, 2);
    tc.local_traf_policy = int_at(row, 3);
  }

  SQLResult details;
  select(
      "SELECT t_class_id,saddr,saddr_mask,daddr,daddr_mask,sport,dport,input,output,src_as,dst_as,nexthop,tcp_flags,"
      "proto,tos,use_sport,use_dport,use_input,use_output,use_src_as,use_dst_as,use_nexthop,use_tcp_flags,use_proto,"
      "use_tos,skip FROM t_class_detail WHERE is_deleted=0 ORDER BY t_class_id",
      &details);
  for (const auto& row : details.rows) {
    const int class_id = int_at(row, 0);
    auto it = c->tclasses.find(class_id);
    if (it == c->tclasses.end()) {
      // The UPDATE is only written to the repair file for an administrator to run. Here the row is
      // just left out of the cache.
      verificator_error(format_string("Found lost rows in t_class_detail. Tclass id:%d", class_id), "delete lost rows",
                        format_string("UPDATE t_class_detail SET is_deleted=1 WHERE t_class_id=%i", class_id), false);
      continue;
    }
    tclass_detail_info d;
    // Indexes follow the column order of the SELECT above, so a column added in its middle shifts
    // each index after it, here and in the use_ flags.
    d.saddr = bits_at(row, 1);
    d.saddr_mask = bits_at(row, 2);
    d.daddr = bits_at(row, 3);
    d.daddr_mask = bits_at(row, 4);
    d.sport = int_at(row, 5);
    d.dport = int_at(row, 6);
    d.input = int_at(row, 7);
    d.output = int_at(row, 8);
    d.src_as = int_at(row, 9);
    d.dst_as = int_at(row, 10);
    d.nexthop = int_at(row, 11);
    d.tcp_flags = int_at(row, 12);
    d.proto = int_at(row, 13);
    d.tos = int_at(row, 14);
    d.use_sport = flag_at(row, 15);
    d.use_dport = flag_at(row, 16);
    d.use_input = flag_at(row, 17);
    d.use_output = flag_at(row, 18);
    d.use_src_as = flag_at(row, 19);
    d.use_dst_as = flag_at(row, 20);
    d.use_nexthop = flag_at(row, 21);
    d.use_tcp_flags = flag_at(row, 22);
    d.use_proto = flag_at(row, 23);
    d.use_tos = flag_at(row, 24);
    d.skip = flag_at(row, 25);
    it->second.details.push_back(d);
  }
}

// Every condition has to hold. The two address tests are made for each row, while the other fields
// count only when their use_ flag is set, so a row with zero addresses, zero masks and no flags
// matches any flow.
bool DBAccess::tclass_detail_match(const FlowRecord& flow, const tclass_detail_info& d) {
  if ((flow.srcaddr & d.saddr_mask) != d.saddr) return false;
  if ((flow.dstaddr & d.daddr_mask) != d.daddr) return false;
  // Each field against the low bits of the row's number, on the field's own width.
  if (d.use_sport && flow.srcport != static_cast<uint16_t>(d.sport)) return false;
  // Narrowing lets a negative number match its unsigned twin: a stored -1 becomes 65535, the same
  // as the record's 16-bit field.
  if (d.use_dport && flow.dstport != static_cast<uint16_t>(d.dport)) return false;
  if (d.use_input && flow.input != static_cast<uint16_t>(d.input)) return false;
  if (d.use_output && flow.output != static_cast<uint16_t>(d.output)) return false;
  if (d.use_src_as && flow.src_as != static_cast<uint16_t>(d.src_as)) return false;
  if (d.use_dst_as && flow.dst_as != static_cast<uint16_t>(d.dst_as)) return false;
  // The record keeps nexthop in wire order; the row holds the same 32 bits.
  if (d.use_nexthop && flow.nexthop != static_cast<uint32_t>(d.nexthop)) return false;
  // Equality, not a mask test.
  if (d.use_tcp_flags && flow.tcp_flags != static_cast<uint8_t>(d.tcp_flags)) return false;
  if (d.use_proto && flow.prot != static_cast<uint8_t>(d.proto)) return false;
  if (d.use_tos && flow.tos != static_cast<uint8_t>(d.tos)) return false;
  return true;
}

// Holds the cache lock for the whole walk, since classify_flow_at takes none itself and reads both
// the classes and the time ranges. The moment tested is the time of the call, not a time from the
// flow.
int DBAccess::classify_flow(const FlowRecord& flow, int* dont_save, int* local_traf_policy) {
  LockGuard guard(kLockCache);
  return classify_flow_at(flow, time(nullptr), dont_save, local_traf_policy);
}

// Returns the id of the first class that accepts the flow, or 0 when none does. The caller holds
// the cache lock, and passing `now` in lets one moment be used for every class of the walk.
int DBAccess::classify_flow_at(const FlowRecord& flow, time_t now, int* dont_save, int* local_traf_policy) {
  const DBACache* c = cache_;

  // Highest id first: the map's own order walked backwards, nothing sorted per call.
  for (auto it = c->tclasses.rbegin(); it != c->tclasses.rend(); ++it) {
    const int class_id = it->first;
    const tclass_info& tc = it->second;

    // Only a range that is found can rule a class out. Id 0 normally has no entry and means no
    // time limit; any other unknown id is logged, and the class then goes on as if unlimited.
    auto range = c->time_ranges.find(tc.time_range_id);
    if (range == c->time_ranges.end()) {
      if (tc.time_range_id != 0)
        log_message_src(3, kSource, "tclass %i linked to not exist time range %i", class_id, tc.time_range_id);
    } else if (!range->second.contains(now)) {
      continue;
    }

    // Skip rows are tried before all others, so one that matches rules out the class wherever it
    // stands in the list. The walk then goes on to the next lower class id.
    bool skipped = false;
    for (const tclass_detail_info& d : tc.details)
      if (d.skip && tclass_detail_match(flow, d)) {
        skipped = true;
        break;
      }
    if (skipped) continue;

    // Skip rows are tested again here without harm: had one matched, the class would already have
    // been left above.
    for (const tclass_detail_info& d : tc.details) {
      if (!tclass_detail_match(flow, d)) continue;
      // Both outputs are optional, and a null pointer just means the caller does not want that
      // value.
      if (dont_save) *dont_save = tc.dont_save;
      if (local_traf_policy) *local_traf_policy = tc.local_traf_policy;
      return class_id;
    }
  }

  // Outputs are zeroed when no class matches, so a caller reusing its variables does not see the
  // settings of an earlier flow.
  if (dont_save) *dont_save = 0;
  if (local_traf_policy) *local_traf_policy = 0;
  return 0;
}

// Id 0 is what classify_flow returns for unclassified traffic. It gets a fixed name without a
// query, and `out` and the other display fields stay as the caller passed them.
void DBAccess::get_tclass_info(int id, tclass_info* out, tclass_display_info* display) {
  if (id == 0) {
    display->t_class_name = "Zero";
    return;
  }
  SQLResult r;
  select(format_string("SELECT t_class_name,graph_color,is_display,is_fill,time_range_id,dont_save,local_traf_policy "
                       "from t_class where id='%i'",
                       id),
         &r);
  if (r.rows.size() != 1)
    throw OBX::DBAGlukError(
        format_string("get_tclass_info: Trying to select info for unexist traffic class:%i", id));
  const auto& row = r.rows.front();
  display->t_class_name = row.empty() ? std::string() : row[0];
  display->graph_color = int_at(row, 1);
  display->is_display = int_at(row, 2);
  display->is_fill = int_at(row, 3);
  display->time_range_id = int_at(row, 4);
  display->dont_save = int_at(row, 5);
  display->local_traf_policy = int_at(row, 6);

  // A class missing from the cache gets an empty entry, as documents have always done.
  *out = cache_->tclasses[id];
  // These three come from the row just read and replace the cached values in the caller's copy.
  // The detail rows still come from the cache, and the cache entry itself is not updated.
  out->time_range_id = display->time_range_id;
  out->dont_save = display->dont_save;
  out->local_traf_policy = display->local_traf_policy;
}
