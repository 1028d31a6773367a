-- obx5 demo data: two subscribers, each with one account, for trying the core out.
-- Load after schema.sql into an empty database (scripts/run-core.sh does so on its first run).
-- Consistent as the verificator sees it: every user's basic account is in users_accounts,
-- every account has a user, no dealers, and every discount period named exists and is open.

INSERT INTO obx5_settings (variable, value) VALUES
  ('fw_rule_offset', '100'),
  ('notification_borders', '5 10'),
  ('smtp_relay', 'localhost');

INSERT INTO discount_periods (id, is_expired) VALUES
  (1, 0),
  (2, 0);

INSERT INTO accounts (id, is_deleted, is_dealer, flags, discount_period_id, dealer_account_id) VALUES
  (1, 0, 0, 3, 1, 0),
  (2, 0, 0, 3, 2, 0);

INSERT INTO users (id, is_deleted, basic_account, discount_period_id, is_blocked) VALUES
  (1, 0, 1, 1, 0),
  (2, 0, 2, 2, 0);

INSERT INTO users_accounts (uid, account_id, is_deleted) VALUES
  (1, 1, 0),
  (2, 2, 0);
