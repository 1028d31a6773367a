-- obx5 demo data: two subscribers, each with one account, for trying the core out.
-- Load after schema.sql into an empty database (scripts/run-core.sh does so on its first run).
-- Consistent as the verificator sees it: every user's basic account is in users_accounts,
-- every account has a user, no dealers, and every discount period named exists and is open.

INSERT INTO obx5_settings (variable, value) VALUES
  ('fw_rule_offset', '100'),
  ('notification_borders', '5 10'),
  ('smtp_relay', 'localhost');

-- Open until 2033, so the demo sees no period close (a close needs a period type to make the
-- next period from).
INSERT INTO discount_periods (id, start_date, end_date, periodic_type, canonical_len, custom_duration, static_id,
  is_expired) VALUES
  (1, 1704067200, 2000000000, 1048576, 295932800, 295932800, 1, 0),
  (2, 1704067200, 2000000000, 1048576, 295932800, 295932800, 2, 0);

INSERT INTO accounts (id, is_deleted, is_dealer, flags, discount_period_id, dealer_account_id) VALUES
  (1, 0, 0, 3, 1, 0),
  (2, 0, 0, 3, 2, 0);

INSERT INTO users (id, is_deleted, basic_account, discount_period_id, is_blocked) VALUES
  (1, 0, 1, 1, 0),
  (2, 0, 2, 2, 0);

INSERT INTO users_accounts (uid, account_id, is_deleted) VALUES
  (1, 1, 0),
  (2, 2, 0);

-- An IP-traffic subscriber (user 3, account 3, balance 100, no taxes): link 21 on
-- 10.0.0.0/24, charged 1.0 per megabyte of every flow (class 1 takes them all) in a period
-- from 2024-01-01 to 2033-05-18. Feed it NetFlow v5 for 10.0.0.x (see the README) and watch
-- accounts.balance fall.
INSERT INTO discount_periods (id, start_date, end_date, periodic_type, canonical_len, custom_duration, static_id,
  is_expired) VALUES
  (3, 1704067200, 2000000000, 1048576, 295932800, 295932800, 3, 0);

INSERT INTO accounts (id, balance, account_name, credit, is_deleted, is_dealer, flags, discount_period_id,
  dealer_account_id, vat_rate, sale_tax_rate, int_status) VALUES
  (3, 100, 'traffic', 0, 0, 0, 3, 3, 0, 0, 0, 1);

INSERT INTO users (id, login, is_deleted, basic_account, discount_period_id, is_blocked, full_name) VALUES
  (3, 'traffic', 0, 3, 3, 0, 'Traffic Subscriber');

INSERT INTO users_accounts (uid, account_id, is_deleted) VALUES
  (3, 3, 0);

INSERT INTO t_class (id, t_class_name) VALUES
  (1, 'Internet');

-- No address, port or flag test: every flow matches.
INSERT INTO t_class_detail (t_class_id, saddr, saddr_mask, daddr, daddr_mask) VALUES
  (1, 0, 0, 0, 0);

INSERT INTO services_data (id, service_type, service_name) VALUES
  (11, 3, 'Internet traffic');

INSERT INTO periodic_services_data (id, cost, discount_method) VALUES
  (11, 0, 1);

INSERT INTO iptraffic_services_data (id, tst_id) VALUES
  (11, 1);

INSERT INTO traf_serv_tclasses (tst_id, tclass_id, borders_id, prepaid_units) VALUES
  (1, 1, 1, 0);

INSERT INTO iptraffic_borders (borders_id, border, cost) VALUES
  (1, 0, 1.0);

INSERT INTO service_links (id, user_id, account_id, service_id) VALUES
  (21, 3, 3, 11);

INSERT INTO periodic_service_links (id, discount_period_id, start_date) VALUES
  (21, 3, 1704067200);

INSERT INTO iptraffic_service_links (id, ip_group_id, downloaded_id) VALUES
  (21, 5, 21);

-- 10.0.0.0/24
INSERT INTO ip_groups (ip_group_id, ip, mask) VALUES
  (5, 167772160, 4294967040);
