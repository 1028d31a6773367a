-- obx5 demo data for trying the core out: two bare subscribers, an IP-traffic subscriber with
-- firewall rules, a payer who gets invoices by mail, the seller on the invoices, and the
-- firewall agent's system account.
-- Load after schema.sql into an empty database (scripts/run-core.sh does so on its first run).
-- Consistent as the verificator sees it: every user's basic account is in users_accounts,
-- every account has a user, no dealers, and every discount period named exists and is open.

SET NAMES utf8mb4;

-- Mail goes to the SMTP sink that scripts/run-core.sh runs on 127.0.0.1:2525 (the critical
-- lines of the log go to port 25 of the relay).
INSERT INTO obx5_settings (variable, value) VALUES
  ('fw_rule_offset', '100'),
  ('notification_borders', '5 10'),
  ('smtp_relay', '127.0.0.1'),
  ('smtp_port', '2525'),
  ('smtp_fqdn', 'localhost'),
  ('smtp_recipient', 'operator@demo.example'),
  ('smtp_sender', 'obx5_core@demo.example');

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

-- The subscribers with a login (traffic, payer) get random passwords: an empty one never lets
-- anybody in, and scripts/run-core.sh sets its own at every start (run/demo-logins).
INSERT INTO users (id, login, password, is_deleted, basic_account, discount_period_id, is_blocked, full_name) VALUES
  (3, 'traffic', HEX(RANDOM_BYTES(16)), 0, 3, 3, 0, 'Traffic Subscriber');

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

-- Its firewall rules, sent to every agent (router 0): plain commands, run without a shell in
-- the agent's working directory (run/fw/ under scripts/run-core.sh).
INSERT INTO firewall_rules (rule_on, rule_off, router_id, uid) VALUES
  ('/usr/bin/touch fw-UID-on', '/usr/bin/touch fw-UID-off', 0, 3);

-- The firewall agent logs in as rfw_demo from 127.0.0.1 only; its group may call the agents'
-- function 0xA0 (160) and nothing else. The password here is random: scripts/run-core.sh
-- sets one of its own at every start and gives it to the agent.
INSERT INTO system_accounts (id, login, password, ip, mask) VALUES
  (-10, 'rfw_demo', HEX(RANDOM_BYTES(16)), 2130706433, 4294967295);

INSERT INTO system_group_info (id, name, info) VALUES
  (2, 'firewall agents', 'function 0xA0');

INSERT INTO system_groups (group_id, user_id) VALUES
  (2, -10);

INSERT INTO system_rights (group_id, fid) VALUES
  (2, 160);

-- The seller on the invoices and its bank.
INSERT INTO banks (id, bic, name, city, kschet) VALUES
  (1, '044525225', 'ПАО «Демобанк»', 'Москва', '30101810400000000225');

INSERT INTO supplier_info (id, name, ur_adress, act_adress, inn, kpp, bank_id, account, fio_headman, fio_bookeeper,
  fio_headman_sh, fio_bookeeper_sh, name_sh) VALUES
  (1, 'Общество с ограниченной ответственностью «Демосвязь»', '101000, г. Москва, ул. Примерная, д. 1',
   '101000, г. Москва, ул. Примерная, д. 1', '7701234567', '770101001', 1, '40702810900000000001',
   'Иванов Иван Иванович', 'Петрова Мария Сергеевна', 'Иванов И. И.', 'Петрова М. С.', 'ООО «Демосвязь»');

-- A payer who gets invoices by mail (user 4, account 4, balance 1500): a monthly fee of 500,
-- charged at the start of its period. The period ends a minute after the load: its close makes
-- the invoice and mails it to payer@demo.example (run/mail/new/ under scripts/run-core.sh), and
-- the next period lasts a month.
SET @payer_close = UNIX_TIMESTAMP() + 60;

INSERT INTO discount_periods (id, start_date, end_date, periodic_type, canonical_len, custom_duration, static_id,
  is_expired) VALUES
  (4, @payer_close - 2592000, @payer_close, 3, 2592000, 0, 4, 0);

INSERT INTO accounts (id, balance, account_name, credit, is_deleted, is_dealer, flags, discount_period_id,
  dealer_account_id, vat_rate, sale_tax_rate, int_status) VALUES
  (4, 1500, 'payer', 0, 0, 0, 3, 4, 0, 0, 0, 1);

INSERT INTO users (id, login, password, is_deleted, basic_account, discount_period_id, is_blocked, full_name,
  actual_address, email, is_send_invoice) VALUES
  (4, 'payer', HEX(RANDOM_BYTES(16)), 0, 4, 4, 0, 'Сидоров Пётр Алексеевич', 'г. Москва, ул. Садовая, д. 5, кв. 12', 'payer@demo.example', 1);

INSERT INTO users_accounts (uid, account_id, is_deleted) VALUES
  (4, 4, 0);

INSERT INTO services_data (id, service_type, service_name) VALUES
  (12, 2, 'Абонентская плата');

INSERT INTO periodic_services_data (id, cost, discount_method) VALUES
  (12, 500, 1);

INSERT INTO service_links (id, user_id, account_id, service_id) VALUES
  (22, 4, 4, 12);

INSERT INTO periodic_service_links (id, discount_period_id, start_date) VALUES
  (22, 4, @payer_close - 2592000);

-- The RADIUS server (obx5_radius) logs in as radius_demo from 127.0.0.1 only; its group may
-- call the feed 0x1003 (4099) and the requests 0x1004 (4100). The password here is random, as
-- the firewall agent's: set one before starting the server.
INSERT INTO system_accounts (id, login, password, ip, mask) VALUES
  (-11, 'radius_demo', HEX(RANDOM_BYTES(16)), 2130706433, 4294967295);

INSERT INTO system_group_info (id, name, info) VALUES
  (5, 'RADIUS servers', 'functions 0x1003, 0x1004');

INSERT INTO system_groups (group_id, user_id) VALUES
  (5, -11);

INSERT INTO system_rights (group_id, fid) VALUES
  (5, 4099),
  (5, 4100);

-- What it answers: one NAS on 127.0.0.1 (its secrets random, as above; scripts/run-core.sh
-- sets its own), the realm demo.example, and a dial-up subscriber (user 5, account 5, balance
-- 200): link 23, login dialup (dialup@demo.example too: the server drops an internal realm
-- before it looks the login up), 2.0 per hour at any time, addresses from the named pool
-- demo-pool (10.8.0.0/24).
INSERT INTO radius_nas (id, name, auth_secret, acct_secret) VALUES
  (1, '127.0.0.1', HEX(RANDOM_BYTES(8)), HEX(RANDOM_BYTES(8)));

INSERT INTO radius_realms (name) VALUES
  ('demo.example');

INSERT INTO radius_named_pools (id, name, ip, mask) VALUES
  (1, 'demo-pool', 168296448, 4294967040);

INSERT INTO discount_periods (id, start_date, end_date, periodic_type, canonical_len, custom_duration, static_id,
  is_expired) VALUES
  (5, 1704067200, 2000000000, 1048576, 295932800, 295932800, 5, 0);

INSERT INTO accounts (id, balance, account_name, credit, is_deleted, is_dealer, flags, discount_period_id,
  dealer_account_id, vat_rate, sale_tax_rate, int_status) VALUES
  (5, 200, 'dialup', 0, 0, 0, 3, 5, 0, 0, 0, 1);

INSERT INTO users (id, login, password, is_deleted, basic_account, discount_period_id, is_blocked, full_name) VALUES
  (5, 'dialup', HEX(RANDOM_BYTES(16)), 0, 5, 5, 0, 'Dial-up Subscriber');

INSERT INTO users_accounts (uid, account_id, is_deleted) VALUES
  (5, 5, 0);

INSERT INTO services_data (id, service_type, service_name) VALUES
  (13, 5, 'Dial-up');

INSERT INTO periodic_services_data (id, cost, discount_method, radius_sessions_limit) VALUES
  (13, 0, 1, 1);

INSERT INTO dialup_services_data (id, dialup_cost_info_id, pool_name, max_timeout) VALUES
  (13, 1, 'demo-pool', 0);

INSERT INTO dialup_cost_info (dialup_cost_info_id, timerange_id, cost) VALUES
  (1, 0, 2.0);

INSERT INTO service_links (id, user_id, account_id, service_id) VALUES
  (23, 5, 5, 13);

INSERT INTO periodic_service_links (id, discount_period_id, start_date) VALUES
  (23, 5, 1704067200);

INSERT INTO dialup_service_links (id, login, password) VALUES
  (23, 'dialup', HEX(RANDOM_BYTES(16)));
