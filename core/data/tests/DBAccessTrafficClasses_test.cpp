// Traffic classes: the match of one row on each field's width, the classifier's precedence,
// skip rows and time ranges, the loader with its lost-row reports and the address bit
// patterns, and a class's display data.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/data/DBA.h"
#include "core/data/DBACache.h"
#include "core/data/tests/DataTestSupport.h"
#include "core/data/records/FlowRecord.h"
#include "foundation/DBAError.h"
#include "foundation/TextUtils.h"

namespace {

using namespace data_test;

// The result is in host order with the first part in the top byte: ip(10, 1, 2, 3) is 0x0a010203.
// Each part is cast before its shift, because shifting an int of 128 or more by 24 would run into
// the sign bit.
constexpr uint32_t ip(int a, int b, int c, int d) {
  return static_cast<uint32_t>(a) << 24 | static_cast<uint32_t>(b) << 16 | static_cast<uint32_t>(c) << 8 |
         static_cast<uint32_t>(d);
}

// The next-hop field as the collector leaves it: the four wire bytes in memory order.
uint32_t wire_nexthop(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t bytes[4] = {a, b, c, d};
  uint32_t v;
  memcpy(&v, bytes, sizeof v);
  return v;
}

// The fields that come in pairs differ from each other: input 3 and output 4, ports 1234 and 80,
// AS numbers 65001 and 65002. A match that read the wrong one of a pair would therefore fail a
// case. The two addresses are in host order, while the next hop is in wire order.
FlowRecord base_flow() {
  FlowRecord f;
  f.srcaddr = ip(10, 1, 2, 3);
  f.dstaddr = ip(192, 168, 5, 6);
  f.nexthop = wire_nexthop(10, 0, 0, 1);
  f.input = 3;
  f.output = 4;
  f.srcport = 1234;
  f.dstport = 80;
  f.tcp_flags = 0x12;
  f.prot = 6;
  f.tos = 0x10;
  f.src_as = 65001;
  f.dst_as = 65002;
  return f;
}

tclass_detail_info any_row() { return tclass_detail_info{}; }  // 0.0.0.0/0 both ways, no use_ flag

// Just the source is narrowed; the destination and the use_ flags keep their defaults, so the row
// takes a flow by its source address alone. With skip set, the same test shuts a class out instead
// of letting it in.
tclass_detail_info src_row(uint32_t net, uint32_t mask, bool skip = false) {
  tclass_detail_info d;
  d.saddr = net;
  d.saddr_mask = mask;
  d.skip = skip;
  return d;
}

// The match is a static function of one flow and one row, so this test needs neither a database
// nor a filled cache.
TEST(TclassDetailMatch, EachFieldOnItsOwnWidth) {
  struct Case {
    const char* what;
    // A plain function pointer is enough, since the lambdas in the table capture nothing. Each one
    // alters an open row, so the outcome depends on the field it sets.
    void (*row)(tclass_detail_info&);
    bool match;
  };
  const std::vector<Case> cases = {
      {"no test set takes any flow", [](tclass_detail_info&) {}, true},
      {"the skip flag plays no part", [](tclass_detail_info& d) { d.skip = true; }, true},
      {"source in 10.1.0.0/16", [](tclass_detail_info& d) { d.saddr = ip(10, 1, 0, 0), d.saddr_mask = ip(255, 255, 0, 0); }, true},
      {"source not in 10.2.0.0/16", [](tclass_detail_info& d) { d.saddr = ip(10, 2, 0, 0), d.saddr_mask = ip(255, 255, 0, 0); }, false},
      {"a row address with bits outside its mask never matches",
       [](tclass_detail_info& d) { d.saddr = ip(10, 1, 2, 3), d.saddr_mask = ip(255, 255, 0, 0); }, false},
      {"destination in 192.168.5.0/24",
       [](tclass_detail_info& d) { d.daddr = ip(192, 168, 5, 0), d.daddr_mask = ip(255, 255, 255, 0); }, true},
      {"destination tested against the destination",
       [](tclass_detail_info& d) { d.daddr = ip(10, 1, 2, 3), d.daddr_mask = ip(255, 255, 255, 255); }, false},
      {"source port on its low 16 bits", [](tclass_detail_info& d) { d.use_sport = true, d.sport = 0x10000 + 1234; }, true},
      {"source port tested against the source port", [](tclass_detail_info& d) { d.use_sport = true, d.sport = 80; }, false},
      {"an unused port differs freely", [](tclass_detail_info& d) { d.sport = 99; }, true},
      {"destination port", [](tclass_detail_info& d) { d.use_dport = true, d.dport = 80; }, true},
      {"destination port differs", [](tclass_detail_info& d) { d.use_dport = true, d.dport = 1234; }, false},
      {"input on its low 16 bits", [](tclass_detail_info& d) { d.use_input = true, d.input = 0x70003; }, true},
      {"input tested against the input", [](tclass_detail_info& d) { d.use_input = true, d.input = 4; }, false},
      {"output", [](tclass_detail_info& d) { d.use_output = true, d.output = 4; }, true},
      {"output differs", [](tclass_detail_info& d) { d.use_output = true, d.output = 3; }, false},
      {"source AS from a negative number's low 16 bits", [](tclass_detail_info& d) { d.use_src_as = true, d.src_as = -535; }, true},
      {"source AS tested against the source AS", [](tclass_detail_info& d) { d.use_src_as = true, d.src_as = 65002; }, false},
      {"destination AS", [](tclass_detail_info& d) { d.use_dst_as = true, d.dst_as = 65002; }, true},
      {"destination AS differs", [](tclass_detail_info& d) { d.use_dst_as = true, d.dst_as = 65001; }, false},
      {"next hop equal to the wire-order number",
       [](tclass_detail_info& d) { d.use_nexthop = true, d.nexthop = static_cast<int>(wire_nexthop(10, 0, 0, 1)); }, true},
      {"next hop in host order does not match",
       [](tclass_detail_info& d) { d.use_nexthop = true, d.nexthop = static_cast<int>(ip(10, 0, 0, 1)); }, false},
      {"TCP flags equal", [](tclass_detail_info& d) { d.use_tcp_flags = true, d.tcp_flags = 0x12; }, true},
      {"TCP flags are no mask: 2 against 0x12", [](tclass_detail_info& d) { d.use_tcp_flags = true, d.tcp_flags = 2; }, false},
      {"TCP flags on their low 8 bits", [](tclass_detail_info& d) { d.use_tcp_flags = true, d.tcp_flags = 0x312; }, true},
      {"protocol on its low 8 bits", [](tclass_detail_info& d) { d.use_proto = true, d.proto = 0x106; }, true},
      {"protocol differs", [](tclass_detail_info& d) { d.use_proto = true, d.proto = 17; }, false},
      {"type of service", [](tclass_detail_info& d) { d.use_tos = true, d.tos = 0x10; }, true},
      {"type of service differs", [](tclass_detail_info& d) { d.use_tos = true, d.tos = 0; }, false},
  };
  const FlowRecord flow = base_flow();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // The row is made anew for each case, so a field or use_ flag set by one case cannot leak into
    // the next.
    tclass_detail_info row = any_row();
    k.row(row);
    EXPECT_EQ(DBAccess::tclass_detail_match(flow, row), k.match);
  }
}

class TrafficClassTest : public DataTest {
 protected:
  void start() { start_data("log_file_verificator = " + repair_ + "\n"); }
  // The path is built from the base fixture's directory, which exists by the time this member is
  // initialised. start() passes it to the configuration, and the loader test reads the lost-row
  // reports back from it.
  std::string repair_ = dir_.path + "/verificator.sql";
};

// A range of 0 means the class is not tied to any time range. It is neither looked up nor logged
// as missing, unlike an id such as 9 that the cache does not hold.
tclass_info cls(std::vector<tclass_detail_info> rows, int dont_save, int policy, int range = 0) {
  tclass_info t;
  t.details = std::move(rows);
  t.dont_save = dont_save;
  t.local_traf_policy = policy;
  t.time_range_id = range;
  return t;
}

// The test starts with the database and then writes its own classes and ranges straight into the
// cache, which is where classify_flow() looks. No reverify() may come in between, as a re-fill
// would replace them.
TEST_F(TrafficClassTest, ClassifierPrecedenceSkipRowsAndTimeRanges) {
  start();
  DBACache& c = *DBACache::instance();
  // Range 1 holds every moment of the week; range 2 has neither windows nor days.
  c.time_ranges.clear();
  // Week days 0 to 6 and a stop at 23:59:59 cover any local time, so the cases do not depend on
  // when or in which zone the test runs. The start fields are left at their default of midnight.
  time_range_detail_info week;
  week.wday_start = 0;
  week.wday_stop = 6;
  week.hour_stop = 23;
  week.min_stop = 59;
  week.sec_stop = 59;
  c.time_ranges[1].details.push_back(week);
  // Writing the id creates the entry, so range 2 is present but holds no moment, and a class
  // linked to it is passed over. Range 9 is absent altogether, and that case lets the class apply.
  c.time_ranges[2].id = 2;

  const tclass_detail_info in_src = src_row(ip(10, 1, 0, 0), ip(255, 255, 0, 0));
  const tclass_detail_info other_src = src_row(ip(172, 16, 0, 0), ip(255, 240, 0, 0));
  struct Case {
    const char* what;
    std::map<int, tclass_info> classes;
    int id, dont_save, policy;
    // The number is per classify_flow() call. The loop makes two calls for each case, hence the
    // doubling in its checks.
    int missing_range_lines;  // "tclass 7 linked to not exist time range 9"
  };
  // Classes are tried from the highest id down and the first that applies wins. In the skip case
  // class 7 has a plain row that matches, but its skip row matches as well, so the flow falls
  // through to class 3 with dont_save 1 and policy 11. This means all rows of a class count, not
  // just the first that matches.
  const std::vector<Case> cases = {
      {"the higher id wins whatever the rows' order",
       {{3, cls({in_src}, 1, 11)}, {7, cls({other_src, any_row()}, 0, 22)}}, 7, 0, 22, 0},
      {"a matching skip row passes the class over, even after a matching plain row",
       {{3, cls({any_row()}, 1, 11)}, {7, cls({any_row(), src_row(ip(10, 1, 0, 0), ip(255, 255, 0, 0), true)}, 0, 22)}},
       3, 1, 11, 0},
      {"a skip row that does not match leaves the class in",
       {{3, cls({any_row()}, 1, 11)}, {7, cls({src_row(ip(10, 2, 0, 0), ip(255, 255, 0, 0), true), in_src}, 0, 22)}},
       7, 0, 22, 0},
      {"a class without rows takes nothing", {{2, cls({any_row()}, 1, 33)}, {5, cls({}, 0, 44)}}, 2, 1, 33, 0},
      {"no class takes the flow: 0 and zero outputs", {{3, cls({other_src}, 1, 11)}, {7, cls({other_src}, 1, 22)}}, 0,
       0, 0, 0},
      {"no class at all", {}, 0, 0, 0, 0},
      {"a cached range that holds now lets the class in",
       {{3, cls({any_row()}, 0, 11)}, {7, cls({any_row()}, 1, 22, 1)}}, 7, 1, 22, 0},
      {"a cached range that does not hold now passes it over, rows matching",
       {{3, cls({any_row()}, 0, 11)}, {7, cls({any_row()}, 1, 22, 2)}}, 3, 0, 11, 0},
      {"a range that is not cached applies at any time and is logged",
       {{3, cls({any_row()}, 0, 11)}, {7, cls({any_row()}, 1, 22, 9)}}, 7, 1, 22, 1},
      {"a class that is not reached is not checked for its range",
       {{3, cls({any_row()}, 0, 11, 9)}, {7, cls({any_row()}, 1, 22)}}, 7, 1, 22, 0},
  };
  const FlowRecord flow = base_flow();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    c.tclasses = k.classes;
    // The mark limits the counts below to lines logged by this case. Without it, the two lines of
    // the case with range 9 would still be counted in the one after it.
    log_.mark();
    // Starting from -1 shows that the outputs are written even when no class takes the flow, where
    // both must come back as 0.
    int dont_save = -1, policy = -1;
    EXPECT_EQ(dba_->classify_flow(flow, &dont_save, &policy), k.id);
    EXPECT_EQ(dont_save, k.dont_save);
    EXPECT_EQ(policy, k.policy);
    EXPECT_EQ(dba_->classify_flow(flow, nullptr, nullptr), k.id);  // the outputs are optional
    EXPECT_EQ(log_.count(3, "DBAccess", "tclass 7 linked to not exist time range 9"), 2 * k.missing_range_lines);
    // This looks for the message with any class id. In the last case class 3 has the missing range
    // 9 but is never reached, and a line about it would go unnoticed by the check for class 7
    // above.
    EXPECT_EQ(log_.contains("linked to not exist time range"), 2 * k.missing_range_lines);
  }
}

std::string hex(uint32_t v) { return format_string("%08x", v); }

// Addresses, masks and the next hop are printed in hex to show their bit patterns. The other
// numbers are printed signed, so a port stored as -1 shows as -1 and not as 65535.
std::string show(const tclass_detail_info& d) {
  return hex(d.saddr) + "/" + hex(d.saddr_mask) + " " + hex(d.daddr) + "/" + hex(d.daddr_mask) +
         format_string(" %i %i %i %i %i %i %08x %i %i %i use:%d%d%d%d%d%d%d%d%d%d skip:%d", d.sport, d.dport, d.input,
                       d.output, d.src_as, d.dst_as, static_cast<unsigned>(d.nexthop), d.tcp_flags, d.proto, d.tos,
                       d.use_sport, d.use_dport, d.use_input, d.use_output, d.use_src_as, d.use_dst_as, d.use_nexthop,
                       d.use_tcp_flags, d.use_proto, d.use_tos, d.skip);
}

// Each class line is followed by its rows, indented, in the order the cache holds them. The
// expected lists compare that order too, so it has to stay the same from one fill to the next.
std::vector<std::string> show_cache() {
  std::vector<std::string> out;
  for (const auto& [id, t] : DBACache::instance()->tclasses) {
    out.push_back(format_string("class %i range %i dont_save %i policy %i", id, t.time_range_id, t.dont_save,
                                t.local_traf_policy));
    for (const tclass_detail_info& d : t.details) out.push_back("  " + show(d));
  }
  return out;
}

// The text must equal what the loader writes, character for character, as the tests search for it
// in the file. The class id appears twice, in the message and in the repair statement.
std::string lost_report(int class_id) {
  return format_string(
      "-- ERROR Found lost rows in t_class_detail. Tclass id:%d\n-- SQL DESC delete lost rows\n"
      "UPDATE t_class_detail SET is_deleted=1 WHERE t_class_id=%d;\n\n",
      class_id, class_id);
}

// Row 13 is marked deleted and belongs to a live class, so it is simply left out. Rows 14 and 16
// name class 99, which does not exist, and row 15 names class 6, which is deleted; these three are
// lost rows. The address columns are given as unsigned numbers: 3232235776 must arrive as c0a80100
// and 2147483648 as 80000000.
TEST_F(TrafficClassTest, LoaderRowsAddressPatternsLostRowsAndRefill) {
  db_.exec_root(
      "INSERT INTO time_range(id) VALUES (3);"
      "INSERT INTO t_class(id,time_range_id,dont_save,local_traf_policy,is_deleted) VALUES "
      "(1,0,1,2,0),(4,3,0,5,0),(6,0,1,1,1);"
      "INSERT INTO t_class_detail(id,t_class_id,saddr,saddr_mask,daddr,daddr_mask,sport,dport,input,output,src_as,"
      "dst_as,nexthop,tcp_flags,proto,tos,use_sport,use_dport,use_input,use_output,use_src_as,use_dst_as,use_nexthop,"
      "use_tcp_flags,use_proto,use_tos,skip,is_deleted) VALUES "
      // Every column its own value, the flags alternating, so a shifted column shows.
      "(10,4,4294967295,4294967040,3232235776,2147483648,11,12,13,14,15,16,4278190081,17,18,19,1,0,1,0,1,0,1,0,1,0,1,0),"
      // A negative number keeps its bit pattern: source port -1 is 65535.
      "(11,4,2147483648,2147483648,0,0,-1,21,22,23,24,25,26,27,28,29,1,0,1,0,1,0,0,1,0,1,0,0),"
      // The next hop as the wire bytes 10.0.0.1 read in memory order.
      "(12,1,0,0,0,0,0,0,0,0,0,0,16777226,0,0,0,0,0,0,0,0,0,1,0,0,0,0,0),"
      "(13,4,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1),"
      "(14,99,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0),"
      "(15,6,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0),"
      "(16,99,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0)");
  start();
  EXPECT_EQ(show_cache(),
            (std::vector<std::string>{
                "class 1 range 0 dont_save 1 policy 2",
                "  00000000/00000000 00000000/00000000 0 0 0 0 0 0 0100000a 0 0 0 use:0000001000 skip:0",
                "class 4 range 3 dont_save 0 policy 5",
                "  ffffffff/ffffff00 c0a80100/80000000 11 12 13 14 15 16 ff000001 17 18 19 use:1010101010 skip:1",
                "  80000000/80000000 00000000/00000000 -1 21 22 23 24 25 0000001a 27 28 29 use:1010100101 skip:0",
            }));
  // Lost rows, in t_class_id order and once per row; the deleted class's rows among them.
  const std::string repair = read_file(repair_);
  // The three reports are searched for as one string, which checks that they stand next to each
  // other and in this order. Rows 14 and 16 both belong to class 99, so its report comes twice.
  EXPECT_NE(repair.find(lost_report(6) + lost_report(99) + lost_report(99)), std::string::npos) << repair;

  // The loaded rows classify: the port -1 as 65535, the next hop bit for bit.
  FlowRecord a;
  a.srcaddr = ip(200, 0, 0, 1);
  a.srcport = 65535;
  a.input = 22;
  a.src_as = 24;
  a.tcp_flags = 27;
  a.tos = 29;
  FlowRecord b;
  b.srcaddr = ip(10, 0, 0, 5);
  b.nexthop = wire_nexthop(10, 0, 0, 1);
  // This is the same flow with the next hop in host order. It no longer equals the stored
  // wire-order number, so no class takes it and the result is 0.
  FlowRecord c = b;
  c.nexthop = ip(10, 0, 0, 1);
  // Range 3 was loaded without details and holds no moment, which would keep class 4 out for good.
  // This window spans the whole week. The braces follow the struct's own order, with seconds
  // before minutes before hours and the week days last, not the order a time is written in.
  DBACache::instance()->time_ranges[3].details.push_back(time_range_detail_info{0, 0, 59, 0, 59, 0, 23, 0, 6});
  int dont_save = -1, policy = -1;
  EXPECT_EQ(dba_->classify_flow(a, &dont_save, &policy), 4);
  EXPECT_EQ(policy, 5);
  EXPECT_EQ(dba_->classify_flow(b, &dont_save, &policy), 1);
  EXPECT_EQ(dont_save, 1);
  EXPECT_EQ(policy, 2);
  EXPECT_EQ(dba_->classify_flow(c, &dont_save, &policy), 0);

  // A class deleted since the last fill is gone, its rows now lost; the others are not doubled.
  db_.exec_root("UPDATE t_class SET is_deleted=1 WHERE id=4");
  // The old reports are removed first, so what is found afterwards must come from the second fill.
  std::filesystem::remove(repair_);
  dba_->reverify();
  EXPECT_EQ(show_cache(),
            (std::vector<std::string>{
                "class 1 range 0 dont_save 1 policy 2",
                "  00000000/00000000 00000000/00000000 0 0 0 0 0 0 0100000a 0 0 0 use:0000001000 skip:0",
            }));
  // Rows 10 and 11 are now lost along with class 4, one report for each, and row 15 of class 6 is
  // reported again because nothing has repaired it. Class 4 sorts first, so its reports come ahead
  // of that of class 6.
  EXPECT_NE(read_file(repair_).find(lost_report(4) + lost_report(4) + lost_report(6)), std::string::npos);
  EXPECT_EQ(dba_->classify_flow(a, nullptr, nullptr), 0);
}

// The doubled backslash in the C++ text reaches the server as \', an escaped quote, so the stored
// name is Local 'ü' with plain quotes. It must come back unchanged, the non-ASCII letter included.
TEST_F(TrafficClassTest, InfoForDocuments) {
  db_.exec_root(
      "INSERT INTO t_class(id,t_class_name,graph_color,is_display,is_fill,time_range_id,dont_save,local_traf_policy,"
      "is_deleted) VALUES (4,'Local \\'ü\\'',16711680,1,2,0,0,5,0),(6,'old',3,4,5,6,7,8,1);"
      "INSERT INTO t_class_detail(id,t_class_id,sport) VALUES (10,4,11),(11,4,12)");
  start();
  DBACache& c = *DBACache::instance();

  // Class 0: the name only, no query.
  tclass_info out;
  // 77 and 66 are marks that the call for class 0 must leave in place: it fills in the name and
  // nothing else.
  out.time_range_id = 77;
  tclass_display_info display;
  display.graph_color = 66;
  dba_->get_tclass_info(0, &out, &display);
  EXPECT_EQ(display.t_class_name, "Zero");
  EXPECT_EQ(display.graph_color, 66);
  EXPECT_EQ(out.time_range_id, 77);

  // The row's time range, dont_save and policy win over the cached ones; the rows are the cache's.
  db_.exec_root("UPDATE t_class SET time_range_id=2, dont_save=1, local_traf_policy=9 WHERE id=4");
  // There was no reverify() after the UPDATE, so the cache still has time range 0, dont_save 0 and
  // policy 5 while the table has 2, 1 and 9. Getting the latter shows that these values are read
  // from the table on each such call.
  dba_->get_tclass_info(4, &out, &display);
  EXPECT_EQ(display.t_class_name, "Local 'ü'");
  EXPECT_EQ(display.graph_color, 16711680);
  EXPECT_EQ(display.is_display, 1);
  EXPECT_EQ(display.is_fill, 2);
  EXPECT_EQ(display.time_range_id, 2);
  EXPECT_EQ(display.dont_save, 1);
  EXPECT_EQ(display.local_traf_policy, 9);
  // ASSERT ends the test here if the size is wrong, since the next line reads element 1 and would
  // otherwise run past the end.
  ASSERT_EQ(out.details.size(), 2u);
  EXPECT_EQ(out.details[1].sport, 12);
  EXPECT_EQ(out.time_range_id, 2);
  EXPECT_EQ(out.dont_save, 1);
  EXPECT_EQ(out.local_traf_policy, 9);
  EXPECT_EQ(c.tclasses[4].local_traf_policy, 5);  // the cache is not changed

  // A deleted class still has its row; it gets an empty cache entry.
  ASSERT_EQ(c.tclasses.count(6), 0u);
  // out still carries the two rows of class 4 from the call before, so empty details afterwards
  // prove that they were replaced. The check by count() before the call matters as well: reading
  // through operator[] would itself have created the entry that the last check looks for.
  dba_->get_tclass_info(6, &out, &display);
  EXPECT_EQ(display.t_class_name, "old");
  EXPECT_TRUE(out.details.empty());
  EXPECT_EQ(out.time_range_id, 6);
  EXPECT_EQ(out.dont_save, 7);
  EXPECT_EQ(out.local_traf_policy, 8);
  EXPECT_EQ(c.tclasses.count(6), 1u);

  // No row: the error text ends with the id.
  try {
    // The call must leave by the exception. If it returns, ADD_FAILURE() on the next line records
    // a failure, because a try block alone would let the test pass without any error being thrown.
    dba_->get_tclass_info(77, &out, &display);
    ADD_FAILURE() << "no error";
  } catch (const OBX::DBAGlukError& e) {
    EXPECT_EQ(e.message(), "get_tclass_info: Trying to select info for unexist traffic class:77");
  }
}

}  // namespace
