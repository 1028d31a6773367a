# The generated subscribers of bench-netflow.sh and bench-fill.sh, sourced after common.sh
# (root_sql): one account, user, service link, periodic and IP-traffic link and address each.
readonly SUB_BASE=10.1.0.0        # subscriber i (1..N) owns SUB_BASE + i - 1; the demo owns 10.0.0.0/24
readonly ID_ACCOUNT=100000        # account and user ids: ID_ACCOUNT + i
readonly ID_LINK=2000000          # service link and downloaded ids: ID_LINK + i
readonly ID_GROUP=4000000         # address group ids: ID_GROUP + i
readonly BALANCE=1000000000       # no subscriber runs out of funds during a run

# A fresh database obx5: the schema, the demo, and N subscribers on the demo's IP-traffic
# service 11 (class 1, 1.0 per megabyte) in the demo's period 3, each with one address.
make_subscriber_database() {
  local n=$1
  make_demo_database
  # The sequence engine's seq_1_to_N gives the rows: one INSERT ... SELECT a table.
  root_sql obx5 <<SQL
SET @base = INET_ATON('$SUB_BASE');
INSERT INTO accounts (id, balance, account_name, credit, is_deleted, is_dealer, flags, discount_period_id,
  dealer_account_id, vat_rate, sale_tax_rate, int_status)
  SELECT $ID_ACCOUNT + seq, $BALANCE, CONCAT('bench', seq), 0, 0, 0, 3, 3, 0, 0, 0, 1 FROM seq_1_to_$n;
INSERT INTO users (id, login, is_deleted, basic_account, discount_period_id, is_blocked, full_name)
  SELECT $ID_ACCOUNT + seq, CONCAT('bench', seq), 0, $ID_ACCOUNT + seq, 3, 0, CONCAT('Bench ', seq) FROM seq_1_to_$n;
INSERT INTO users_accounts (uid, account_id, is_deleted)
  SELECT $ID_ACCOUNT + seq, $ID_ACCOUNT + seq, 0 FROM seq_1_to_$n;
INSERT INTO service_links (id, user_id, account_id, service_id)
  SELECT $ID_LINK + seq, $ID_ACCOUNT + seq, $ID_ACCOUNT + seq, 11 FROM seq_1_to_$n;
INSERT INTO periodic_service_links (id, discount_period_id, start_date)
  SELECT $ID_LINK + seq, 3, 1704067200 FROM seq_1_to_$n;
INSERT INTO iptraffic_service_links (id, ip_group_id, downloaded_id)
  SELECT $ID_LINK + seq, $ID_GROUP + seq, $ID_LINK + seq FROM seq_1_to_$n;
INSERT INTO ip_groups (ip_group_id, ip, mask)
  SELECT $ID_GROUP + seq, @base + seq - 1, 4294967295 FROM seq_1_to_$n;
SQL
}
