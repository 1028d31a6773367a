-- obx5 billing database: the tables the core reads and writes.
-- Load into an empty database (mariadb DBNAME < sql/schema.sql); every statement is
-- idempotent, so loading it again over an existing database changes nothing.
-- Conventions: InnoDB, utf8mb4; ids, flags and dates (Unix time) are INT NOT NULL DEFAULT 0,
-- a table's own id is AUTO_INCREMENT; soft deletion through is_deleted. The ids of the ledger
-- (charges, payments, special and dealer transactions) and the columns that hold them are
-- BIGINT: those tables grow by several rows per charge for the life of the system.
-- A change of an existing table also goes into sql/migrations (for databases made before it).
-- Every statement ends with ';' at the end of a line (loaders may split on that).

CREATE TABLE IF NOT EXISTS obx5_settings (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  variable VARCHAR(255) NOT NULL DEFAULT '',
  value TEXT,
  KEY variable (variable)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS discount_periods (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  start_date INT NOT NULL DEFAULT 0,
  end_date INT NOT NULL DEFAULT 0,
  periodic_type INT NOT NULL DEFAULT 0,
  next_discount_period_id INT NOT NULL DEFAULT 0,
  canonical_len INT NOT NULL DEFAULT 0,
  custom_duration INT NOT NULL DEFAULT 0,
  static_id INT NOT NULL DEFAULT 0,
  is_expired INT DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS accounts (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  balance DOUBLE NOT NULL DEFAULT 0,
  account_name VARCHAR(255) NOT NULL DEFAULT '',
  credit DOUBLE NOT NULL DEFAULT 0,
  discount_period_id INT NOT NULL DEFAULT 0,
  is_blocked INT NOT NULL DEFAULT 0,
  dealer_account_id INT NOT NULL DEFAULT 0,
  comission_coef DOUBLE NOT NULL DEFAULT 0,
  default_comission_value DOUBLE NOT NULL DEFAULT 0,
  is_dealer INT DEFAULT 0,
  vat_rate DOUBLE NOT NULL DEFAULT 0,
  sale_tax_rate DOUBLE NOT NULL DEFAULT 0,
  flags INT NOT NULL DEFAULT 0,
  int_status INT NOT NULL DEFAULT 0,
  block_recalc_abon INT NOT NULL DEFAULT 0,
  block_recalc_prepaid INT NOT NULL DEFAULT 0,
  unlimited INT NOT NULL DEFAULT 0,
  is_deleted INT DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS account_tariff_link (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  account_id INT NOT NULL DEFAULT 0,
  tariff_id INT NOT NULL DEFAULT 0,
  next_tariff_id INT NOT NULL DEFAULT 0,
  discount_period_id INT NOT NULL DEFAULT 0,
  is_deleted INT DEFAULT 0,
  link_date INT NOT NULL DEFAULT 0,
  KEY account_id (account_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The tariffs an account had, written when a period close changes its tariff.
CREATE TABLE IF NOT EXISTS tariffs_history (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  account_id INT NOT NULL DEFAULT 0,
  tariff_id INT NOT NULL DEFAULT 0,
  link_date INT NOT NULL DEFAULT 0,
  unlink_date INT NOT NULL DEFAULT 0,
  tariff_name VARCHAR(255) NOT NULL DEFAULT '',
  KEY account_id (account_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS tariffs (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  name VARCHAR(255) NOT NULL DEFAULT '',
  create_date INT NOT NULL DEFAULT 0,
  who_create INT NOT NULL DEFAULT 0,
  change_date INT NOT NULL DEFAULT 0,
  who_change INT NOT NULL DEFAULT 0,
  expire_date INT NOT NULL DEFAULT 0,
  is_blocked INT NOT NULL DEFAULT 0,
  is_deleted INT DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS tariffs_services_link (
  tariff_id INT NOT NULL DEFAULT 0,
  service_id INT NOT NULL DEFAULT 0,
  q INT NOT NULL DEFAULT 0,
  is_deleted INT DEFAULT 0,
  KEY tariff_id (tariff_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS time_range (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  time_range_name VARCHAR(255) NOT NULL DEFAULT ''
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS time_range_detail (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  time_range_id INT NOT NULL DEFAULT 0,
  sec_start INT NOT NULL DEFAULT 0,
  sec_stop INT NOT NULL DEFAULT 0,
  min_start INT NOT NULL DEFAULT 0,
  min_stop INT NOT NULL DEFAULT 0,
  hour_start INT NOT NULL DEFAULT 0,
  hour_stop INT NOT NULL DEFAULT 0,
  wday_start INT NOT NULL DEFAULT 0,
  wday_stop INT NOT NULL DEFAULT 0,
  KEY time_range_id (time_range_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS time_range_days (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  time_range_id INT NOT NULL DEFAULT 0,
  mday INT NOT NULL DEFAULT 0,
  month INT NOT NULL DEFAULT 0,
  is_deleted INT DEFAULT 0,
  KEY time_range_id (time_range_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- System accounts have negative ids; ip and mask are unsigned 32-bit host order.
CREATE TABLE IF NOT EXISTS system_accounts (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  login VARCHAR(255) NOT NULL DEFAULT '',
  password VARCHAR(1024) NOT NULL DEFAULT '',
  ip INT UNSIGNED NOT NULL DEFAULT 0,
  mask INT UNSIGNED NOT NULL DEFAULT 0,
  is_deleted INT DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS system_group_info (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  name VARCHAR(255) NOT NULL DEFAULT '',
  info VARCHAR(255) NOT NULL DEFAULT ''
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS system_groups (
  group_id INT NOT NULL DEFAULT 0,
  user_id INT NOT NULL DEFAULT 0,
  KEY group_id (group_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS system_rights (
  group_id INT NOT NULL DEFAULT 0,
  fid INT NULL,
  KEY group_id (group_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS users (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  login VARCHAR(255) NOT NULL DEFAULT '',
  password VARCHAR(1024) NOT NULL DEFAULT '',
  basic_account INT NOT NULL DEFAULT 0,
  is_blocked INT NOT NULL DEFAULT 0,
  create_date INT NOT NULL DEFAULT 0,
  last_change_date INT NOT NULL DEFAULT 0,
  who_create INT NOT NULL DEFAULT 0,
  who_change INT NOT NULL DEFAULT 0,
  is_juridical INT NOT NULL DEFAULT 0,
  full_name VARCHAR(255) NOT NULL DEFAULT '',
  juridical_address VARCHAR(255) NOT NULL DEFAULT '',
  actual_address VARCHAR(255) NOT NULL DEFAULT '',
  work_telephone VARCHAR(255) NOT NULL DEFAULT '',
  home_telephone VARCHAR(255) NOT NULL DEFAULT '',
  mobile_telephone VARCHAR(255) NOT NULL DEFAULT '',
  web_page VARCHAR(255) NOT NULL DEFAULT '',
  icq_number VARCHAR(255) NOT NULL DEFAULT '',
  tax_number VARCHAR(255) NOT NULL DEFAULT '',
  kpp_number VARCHAR(255) NOT NULL DEFAULT '',
  bank_id INT NOT NULL DEFAULT 0,
  bank_account VARCHAR(255) NOT NULL DEFAULT '',
  comments TEXT,
  discount_period_id INT NOT NULL DEFAULT 0,
  email VARCHAR(255) NOT NULL DEFAULT '',
  house_id INT NOT NULL DEFAULT 0,
  flat_number VARCHAR(255) NOT NULL DEFAULT '',
  entrance VARCHAR(255) NOT NULL DEFAULT '',
  floor VARCHAR(255) NOT NULL DEFAULT '',
  passport VARCHAR(255) NOT NULL DEFAULT '',
  personal_manager VARCHAR(255) NOT NULL DEFAULT '',
  connect_date INT NOT NULL DEFAULT 0,
  is_send_invoice INT NOT NULL DEFAULT 0,
  advance_payment INT NOT NULL DEFAULT 0,
  -- the currency the user is billed in, and a personal rate factor (0: none)
  binded_currency_code INT NOT NULL DEFAULT 0,
  personal_currency_coef DOUBLE NOT NULL DEFAULT 0,
  is_deleted INT DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- No UNIQUE on (uid, account_id): a soft-deleted pair and the same pair added again
-- (as the verificator's repair does) live side by side.
CREATE TABLE IF NOT EXISTS users_accounts (
  uid INT NOT NULL DEFAULT 0,
  account_id INT NOT NULL DEFAULT 0,
  is_deleted INT DEFAULT 0,
  KEY uid (uid),
  KEY account_id (account_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS users_groups_link (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  user_id INT NOT NULL DEFAULT 0,
  group_id INT NOT NULL DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS t_class (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  t_class_name VARCHAR(255) NOT NULL DEFAULT '',
  graph_color INT NOT NULL DEFAULT 0,
  is_display INT NOT NULL DEFAULT 0,
  is_fill INT NOT NULL DEFAULT 0,
  time_range_id INT NOT NULL DEFAULT 0,
  dont_save INT NOT NULL DEFAULT 0,
  local_traf_policy INT NOT NULL DEFAULT 0,
  is_deleted INT DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The match rows of a class. Addresses and masks are unsigned 32-bit host order; nexthop
-- is the record's field in wire order read as one number.
CREATE TABLE IF NOT EXISTS t_class_detail (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  t_class_id INT NOT NULL DEFAULT 0,
  saddr INT UNSIGNED NOT NULL DEFAULT 0,
  saddr_mask INT UNSIGNED NOT NULL DEFAULT 0,
  daddr INT UNSIGNED NOT NULL DEFAULT 0,
  daddr_mask INT UNSIGNED NOT NULL DEFAULT 0,
  sport INT NOT NULL DEFAULT 0,
  dport INT NOT NULL DEFAULT 0,
  input INT NOT NULL DEFAULT 0,
  output INT NOT NULL DEFAULT 0,
  src_as INT NOT NULL DEFAULT 0,
  dst_as INT NOT NULL DEFAULT 0,
  nexthop INT UNSIGNED NOT NULL DEFAULT 0,
  tcp_flags INT NOT NULL DEFAULT 0,
  proto INT NOT NULL DEFAULT 0,
  tos INT NOT NULL DEFAULT 0,
  use_sport INT NOT NULL DEFAULT 0,
  use_dport INT NOT NULL DEFAULT 0,
  use_input INT NOT NULL DEFAULT 0,
  use_output INT NOT NULL DEFAULT 0,
  use_src_as INT NOT NULL DEFAULT 0,
  use_dst_as INT NOT NULL DEFAULT 0,
  use_nexthop INT NOT NULL DEFAULT 0,
  use_tcp_flags INT NOT NULL DEFAULT 0,
  use_proto INT NOT NULL DEFAULT 0,
  use_tos INT NOT NULL DEFAULT 0,
  skip INT NOT NULL DEFAULT 0,
  is_deleted INT DEFAULT 0,
  KEY t_class_id (t_class_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- what_blocked: 1 user (user_id), 2 account (account_id), 3 service link (slink_id, with
-- the link's user, account and service). block_type 1 is the insufficient-funds block.
CREATE TABLE IF NOT EXISTS blocks_info (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  user_id INT NOT NULL DEFAULT 0,
  account_id INT NOT NULL DEFAULT 0,
  slink_id INT NOT NULL DEFAULT 0,
  what_blocked INT NOT NULL DEFAULT 0,
  block_type INT NOT NULL DEFAULT 0,
  start_date INT NOT NULL DEFAULT 0,
  expire_date INT NOT NULL DEFAULT 0,
  is_planning INT NOT NULL DEFAULT 0,
  service_id INT NOT NULL DEFAULT 0,
  unabon INT NOT NULL DEFAULT 0,
  unprepay INT NOT NULL DEFAULT 0,
  is_deleted INT DEFAULT 0,
  KEY entity (what_blocked, slink_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- A service and its kind rows share one id: the kind tables take the id of the
-- services_data row. service_type: 1 once, 2 periodic, 3 IP traffic, 4 hotspot, 5 dial-up,
-- 6 telephony; types 2 to 6 also have a periodic_services_data row.
CREATE TABLE IF NOT EXISTS services_data (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  service_type INT NOT NULL DEFAULT 0,
  service_name VARCHAR(255) NOT NULL DEFAULT '',
  comment TEXT,
  comission_value DOUBLE NOT NULL DEFAULT 0,
  tariff_id INT NOT NULL DEFAULT 0,
  parent_service_id INT NOT NULL DEFAULT 0,
  link_by_default INT NOT NULL DEFAULT 0,
  default_dp_type INT NOT NULL DEFAULT 0,
  is_deleted INT DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS periodic_services_data (
  id INT NOT NULL DEFAULT 0 PRIMARY KEY,
  cost DOUBLE NOT NULL DEFAULT 0,
  discount_method INT NOT NULL DEFAULT 0,
  start_date INT NOT NULL DEFAULT 0,
  expire_date INT NOT NULL DEFAULT 0,
  radius_sessions_limit INT NOT NULL DEFAULT 0,
  is_deleted INT DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- tst_id names the service's set of rows in traf_serv_tclasses.
CREATE TABLE IF NOT EXISTS iptraffic_services_data (
  id INT NOT NULL DEFAULT 0 PRIMARY KEY,
  tst_id INT NOT NULL DEFAULT 0,
  null_service_prepaid INT NOT NULL DEFAULT 0,
  is_deleted INT DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS traf_serv_tclasses (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  tst_id INT NOT NULL DEFAULT 0,
  tclass_id INT NOT NULL DEFAULT 0,
  borders_id INT NOT NULL DEFAULT 0,
  prepaid_units BIGINT NOT NULL DEFAULT 0,
  prepaid_units_max BIGINT NOT NULL DEFAULT 0,
  group_id INT NOT NULL DEFAULT 0,
  tariff_formula INT NOT NULL DEFAULT 0,
  KEY tst_id (tst_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The cost per unit from each border (an amount of traffic) upwards.
CREATE TABLE IF NOT EXISTS iptraffic_borders (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  borders_id INT NOT NULL DEFAULT 0,
  border BIGINT NOT NULL DEFAULT 0,
  cost DOUBLE NOT NULL DEFAULT 0,
  KEY borders_id (borders_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS hotspot_services_data (
  id INT NOT NULL DEFAULT 0 PRIMARY KEY,
  hotspot_cost_info_id INT NOT NULL DEFAULT 0,
  null_service_prepaid INT NOT NULL DEFAULT 0,
  is_deleted INT DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The cost per time unit within a time range (timerange_id 0: at any time).
CREATE TABLE IF NOT EXISTS hotspot_cost_info (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  hotspot_cost_info_id INT NOT NULL DEFAULT 0,
  timerange_id INT NOT NULL DEFAULT 0,
  cost DOUBLE NOT NULL DEFAULT 0,
  KEY hotspot_cost_info_id (hotspot_cost_info_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS dialup_services_data (
  id INT NOT NULL DEFAULT 0 PRIMARY KEY,
  dialup_cost_info_id INT NOT NULL DEFAULT 0,
  null_service_prepaid INT NOT NULL DEFAULT 0,
  pool_name VARCHAR(255) NOT NULL DEFAULT '',
  max_timeout INT NOT NULL DEFAULT 0,
  login_prefix VARCHAR(255) NOT NULL DEFAULT '',
  is_deleted INT DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS dialup_cost_info (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  dialup_cost_info_id INT NOT NULL DEFAULT 0,
  timerange_id INT NOT NULL DEFAULT 0,
  cost DOUBLE NOT NULL DEFAULT 0,
  KEY dialup_cost_info_id (dialup_cost_info_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS once_service_data (
  id INT NOT NULL DEFAULT 0 PRIMARY KEY,
  cost DOUBLE NOT NULL DEFAULT 0,
  is_deleted INT DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- A service link and its kind rows share one id: the kind tables take the id of the
-- service_links row, so only service_links numbers them.
CREATE TABLE IF NOT EXISTS service_links (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  user_id INT NOT NULL DEFAULT 0,
  account_id INT NOT NULL DEFAULT 0,
  service_id INT NOT NULL DEFAULT 0,
  tariff_link_id INT NOT NULL DEFAULT 0,
  is_deleted INT DEFAULT 0,
  KEY user_id (user_id),
  KEY account_id (account_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS periodic_service_links (
  id INT NOT NULL DEFAULT 0 PRIMARY KEY,
  is_blocked INT NOT NULL DEFAULT 0,
  discount_period_id INT NOT NULL DEFAULT 0,
  discounted_in_curr_period DOUBLE NOT NULL DEFAULT 0,
  start_date INT NOT NULL DEFAULT 0,
  expire_date INT NOT NULL DEFAULT 0,
  is_planned INT NOT NULL DEFAULT 0,
  need_del INT NOT NULL DEFAULT 0,
  unprepay_period INT NOT NULL DEFAULT 0,
  unabon_period INT NOT NULL DEFAULT 0,
  start_block_unabon INT NOT NULL DEFAULT 0,
  start_block_unprepay INT NOT NULL DEFAULT 0,
  is_deleted INT DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- charged: 0 the fee is due; 1 charged, its invoice owed; 2 invoiced, the link's deletion owed.
CREATE TABLE IF NOT EXISTS once_service_links (
  id INT NOT NULL DEFAULT 0 PRIMARY KEY,
  discount_date INT NOT NULL DEFAULT 0,
  charged INT NOT NULL DEFAULT 0,
  is_deleted INT DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- downloaded_id names the link's rows in downloaded.
CREATE TABLE IF NOT EXISTS iptraffic_service_links (
  id INT NOT NULL DEFAULT 0 PRIMARY KEY,
  ip_group_id INT NOT NULL DEFAULT 0,
  downloaded_id INT NOT NULL DEFAULT 0,
  recalc_type INT NOT NULL DEFAULT 0,
  flags INT NOT NULL DEFAULT 0,
  is_deleted INT DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The traffic counters of an IP-traffic link, one row per traffic class.
CREATE TABLE IF NOT EXISTS downloaded (
  downloaded_id INT NOT NULL DEFAULT 0,
  tclass_id INT NOT NULL DEFAULT 0,
  qnt BIGINT NOT NULL DEFAULT 0,
  old_prepay BIGINT NOT NULL DEFAULT 0,
  custom_prepay BIGINT NOT NULL DEFAULT 0,
  discounted DOUBLE NOT NULL DEFAULT 0,
  downed_as_prepaid BIGINT NOT NULL DEFAULT 0,
  traffic_quota BIGINT NOT NULL DEFAULT 0,
  is_deleted INT DEFAULT 0,
  KEY downloaded_id (downloaded_id, tclass_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- allowed_cid / allowed_csid: the Calling- and Called-Station-Id the login may use ('' any).
CREATE TABLE IF NOT EXISTS dialup_service_links (
  id INT NOT NULL DEFAULT 0 PRIMARY KEY,
  time_in_curr_disc_period INT NOT NULL DEFAULT 0,
  old_time INT NOT NULL DEFAULT 0,
  login VARCHAR(255) NOT NULL DEFAULT '',
  password VARCHAR(255) NOT NULL DEFAULT '',
  allowed_cid VARCHAR(255) NOT NULL DEFAULT '',
  allowed_csid VARCHAR(255) NOT NULL DEFAULT '',
  callback_enabled INT NOT NULL DEFAULT 0,
  is_deleted INT DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS hotspot_service_links (
  id INT NOT NULL DEFAULT 0 PRIMARY KEY,
  time_in_curr_disc_period INT NOT NULL DEFAULT 0,
  old_time INT NOT NULL DEFAULT 0,
  login VARCHAR(255) NOT NULL DEFAULT '',
  password VARCHAR(255) NOT NULL DEFAULT '',
  is_deleted INT DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS tel_service_links (
  id INT NOT NULL DEFAULT 0 PRIMARY KEY,
  is_deleted INT DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Telephony services: calling parameters, and per tariff key the price borders, the
-- prepaid amount and the time-range multipliers.
CREATE TABLE IF NOT EXISTS tel_services_data (
  id INT NOT NULL DEFAULT 0 PRIMARY KEY,
  max_timeout INT NOT NULL DEFAULT 0,
  first_interval BIGINT NOT NULL DEFAULT 0,
  incremental_interval BIGINT NOT NULL DEFAULT 1,
  free_time BIGINT NOT NULL DEFAULT 0,
  fixed_call_cost DOUBLE NOT NULL DEFAULT 0,
  unit_size BIGINT NOT NULL DEFAULT 1,
  first_interval_around BIGINT NOT NULL DEFAULT 0,
  is_deleted INT DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS tel_services_borders (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  tel_service_id INT NOT NULL DEFAULT 0,
  tarif_key INT NOT NULL DEFAULT 0,
  border BIGINT NOT NULL DEFAULT 0,
  cost DOUBLE NOT NULL DEFAULT 0,
  is_deleted INT DEFAULT 0,
  KEY tel_service_id (tel_service_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS tel_services_prepaid (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  tel_service_id INT NOT NULL DEFAULT 0,
  tarif_key INT NOT NULL DEFAULT 0,
  prepaid BIGINT NOT NULL DEFAULT 0,
  is_deleted INT DEFAULT 0,
  KEY tel_service_id (tel_service_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS tel_services_tr_mult (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  tel_service_id INT NOT NULL DEFAULT 0,
  tarif_key INT NOT NULL DEFAULT 0,
  time_range_id INT NOT NULL DEFAULT 0,
  mult DOUBLE NOT NULL DEFAULT 1,
  is_deleted INT DEFAULT 0,
  KEY tel_service_id (tel_service_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The numbers (and logins) of a telephony link; the password is the SIP/RADIUS secret.
CREATE TABLE IF NOT EXISTS tel_numbers (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  slink_id INT NOT NULL DEFAULT 0,
  tel_number VARCHAR(255) NOT NULL DEFAULT '',
  login VARCHAR(255) NOT NULL DEFAULT '',
  password VARCHAR(255) NOT NULL DEFAULT '',
  allowed_cid VARCHAR(255) NOT NULL DEFAULT '',
  is_deleted INT DEFAULT 0,
  KEY slink_id (slink_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS tel_service_links_downloaded (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  slink_id INT NOT NULL DEFAULT 0,
  direction_id INT NOT NULL DEFAULT 0,
  downloaded BIGINT NOT NULL DEFAULT 0,
  is_deleted INT DEFAULT 0,
  KEY slink_id (slink_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS tel_service_links_prepaid (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  slink_id INT NOT NULL DEFAULT 0,
  tarif_key INT NOT NULL DEFAULT 0,
  downed_as_prepaid BIGINT NOT NULL DEFAULT 0,
  old_prepaid BIGINT NOT NULL DEFAULT 0,
  custom_prepaid BIGINT NOT NULL DEFAULT 0,
  is_deleted INT DEFAULT 0,
  KEY slink_id (slink_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- A direction is a called-number prefix; zones group directions (dir_zones).
CREATE TABLE IF NOT EXISTS tel_directions (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  prefix VARCHAR(64) NOT NULL DEFAULT '',
  name VARCHAR(255) NOT NULL DEFAULT '',
  create_date INT NOT NULL DEFAULT 0,
  is_deleted INT DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS tel_zones (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  name VARCHAR(255) NOT NULL DEFAULT '',
  create_date INT NOT NULL DEFAULT 0,
  is_deleted INT DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS dir_zones (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  zone_id INT NOT NULL DEFAULT 0,
  dir_id INT NOT NULL DEFAULT 0,
  KEY zone_id (zone_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The telephony sums of the aggregation tables: used time per link and zone in the open
-- discount period.
CREATE TABLE IF NOT EXISTS dtagg_telephony (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  slink_id INT NOT NULL DEFAULT 0,
  zone_id INT NOT NULL DEFAULT 0,
  duration BIGINT NOT NULL DEFAULT 0,
  base_cost DOUBLE NOT NULL DEFAULT 0, discounted DOUBLE NOT NULL DEFAULT 0, discounted_without_tax DOUBLE NOT NULL DEFAULT 0,
  is_closed INT NOT NULL DEFAULT 0,
  KEY slink_id (slink_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Technical parameters of service links (typed values with a registration date).
CREATE TABLE IF NOT EXISTS slink_tech_param_type (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  name VARCHAR(255) NOT NULL DEFAULT ''
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS slink_tech_param (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  slink_id INT NOT NULL DEFAULT 0,
  type_id INT NOT NULL DEFAULT 0,
  param TEXT,
  reg_date INT NOT NULL DEFAULT 0,
  passwd VARCHAR(255) NOT NULL DEFAULT '',
  KEY slink_id (slink_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS payments_timed (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  payment_trans_id BIGINT NOT NULL DEFAULT 0,
  expire_date INT NOT NULL DEFAULT 0,
  pay_date INT NOT NULL DEFAULT 0,
  account_id INT NOT NULL DEFAULT 0,
  payment_value DOUBLE NOT NULL DEFAULT 0,
  custagg_id INT NOT NULL DEFAULT 0,
  last_pay_date INT NOT NULL DEFAULT 0,
  is_passed INT DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- One row per address of a group, so the group id repeats.
CREATE TABLE IF NOT EXISTS ip_groups (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  ip_group_id INT NOT NULL DEFAULT 0,
  ip INT UNSIGNED NOT NULL DEFAULT 0,
  mask INT UNSIGNED NOT NULL DEFAULT 0,
  uname VARCHAR(255) NOT NULL DEFAULT '',
  upass VARCHAR(255) NOT NULL DEFAULT '',
  mac VARCHAR(64) NOT NULL DEFAULT '',
  allowed_cid VARCHAR(255) NOT NULL DEFAULT '',
  ip_type INT NOT NULL DEFAULT 0,
  delete_date BIGINT NOT NULL DEFAULT 0,
  is_deleted INT DEFAULT 0,
  KEY ip_group_id (ip_group_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Messages for the subscriber's tray notifier.
CREATE TABLE IF NOT EXISTS messages (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  sender_id INT NOT NULL DEFAULT 0,
  receiver_id INT NOT NULL DEFAULT 0,
  subject TEXT,
  message TEXT,
  is_for_all INT NOT NULL DEFAULT 0,
  send_date INT NOT NULL DEFAULT 0,
  KEY receiver_id (receiver_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Extra RADIUS attributes of a hotspot, dial-up or telephony service (owner_type is the
-- service type); value is the attribute's bytes as hexadecimal text.
CREATE TABLE IF NOT EXISTS radius_data (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  owner_id INT NOT NULL DEFAULT 0,
  owner_type INT NOT NULL DEFAULT 0,
  vendor INT NOT NULL DEFAULT 0,
  attr INT NOT NULL DEFAULT 0,
  value TEXT,
  KEY owner (owner_id, owner_type)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Aggregation tables: running sums of what was charged.
-- A row is live while is_closed is 0 (dtagg_cust: is_deleted). Discounted is the amount
-- with tax, discounted_without_tax without it. Once sums are per account, periodic ones per
-- link; the others per link and price key.
CREATE TABLE IF NOT EXISTS dtagg_once (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  account_id INT NOT NULL DEFAULT 0,
  discounted DOUBLE NOT NULL DEFAULT 0,
  discounted_without_tax DOUBLE NOT NULL DEFAULT 0,
  is_closed INT NOT NULL DEFAULT 0,
  KEY account_id (account_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS dtagg_periodic (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  slink_id INT NOT NULL DEFAULT 0,
  discounted DOUBLE NOT NULL DEFAULT 0,
  discounted_without_tax DOUBLE NOT NULL DEFAULT 0,
  is_closed INT NOT NULL DEFAULT 0,
  KEY slink_id (slink_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS dtagg_hotspot (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  slink_id INT NOT NULL DEFAULT 0,
  base_cost DOUBLE NOT NULL DEFAULT 0,
  discounted DOUBLE NOT NULL DEFAULT 0,
  discounted_without_tax DOUBLE NOT NULL DEFAULT 0,
  session_time INT NOT NULL DEFAULT 0,
  is_closed INT NOT NULL DEFAULT 0,
  KEY slink_id (slink_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- bytes is written as '%lf' text: the BIGINT takes '1500.000000' in strict mode.
CREATE TABLE IF NOT EXISTS dtagg_iptraffic (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  slink_id INT NOT NULL DEFAULT 0,
  base_cost DOUBLE NOT NULL DEFAULT 0,
  tclass INT NOT NULL DEFAULT 0,
  ipid INT NOT NULL DEFAULT 0,
  discounted DOUBLE NOT NULL DEFAULT 0,
  discounted_without_tax DOUBLE NOT NULL DEFAULT 0,
  bytes BIGINT NOT NULL DEFAULT 0,
  is_closed INT NOT NULL DEFAULT 0,
  KEY slink_id (slink_id),
  KEY tclass (tclass)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Customer aggregates: what an account was charged while its timed payment lived.
CREATE TABLE IF NOT EXISTS dtagg_cust (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  account_id INT NOT NULL DEFAULT 0,
  discounted DOUBLE NOT NULL DEFAULT 0,
  discounted_without_tax DOUBLE NOT NULL DEFAULT 0,
  exp_date INT NOT NULL DEFAULT 0,
  is_deleted INT NOT NULL DEFAULT 0,
  KEY account_id (account_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Charges and the system's ledger.
-- One row per charge; incoming_rest and outgoing_rest are the account balance around it.
-- service_id, service_type and slink_id are 0 for a charge of the account itself.
CREATE TABLE IF NOT EXISTS discount_transactions_all (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  account_id INT NOT NULL DEFAULT 0,
  incoming_rest DOUBLE NOT NULL DEFAULT 0,
  outgoing_rest DOUBLE NOT NULL DEFAULT 0,
  discount DOUBLE NOT NULL DEFAULT 0,
  discount_without_tax DOUBLE NOT NULL DEFAULT 0,
  discount_with_tax DOUBLE NOT NULL DEFAULT 0,
  service_id INT NOT NULL DEFAULT 0,
  service_type INT NOT NULL DEFAULT 0,
  slink_id INT NOT NULL DEFAULT 0,
  discount_date INT NOT NULL DEFAULT 0,
  comment TEXT,
  discount_period_id INT NOT NULL DEFAULT 0,
  dealer_transaction_id BIGINT NOT NULL DEFAULT 0,
  KEY account_id (account_id),
  KEY slink_id (slink_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The traffic detail of an IP-traffic charge; id is that of its discount_transactions_all
-- row. The hour, day and month starts are local time.
CREATE TABLE IF NOT EXISTS discount_transactions_iptraffic_all (
  id BIGINT NOT NULL DEFAULT 0 PRIMARY KEY,
  account_id INT NOT NULL DEFAULT 0,
  discount DOUBLE NOT NULL DEFAULT 0,
  discount_with_tax DOUBLE NOT NULL DEFAULT 0,
  service_id INT NOT NULL DEFAULT 0,
  slink_id INT NOT NULL DEFAULT 0,
  discount_date INT NOT NULL DEFAULT 0,
  discount_date_hour INT NOT NULL DEFAULT 0,
  discount_date_day INT NOT NULL DEFAULT 0,
  discount_date_month INT NOT NULL DEFAULT 0,
  t_class INT NOT NULL DEFAULT 0,
  base_cost DOUBLE NOT NULL DEFAULT 0,
  ipid INT NOT NULL DEFAULT 0,
  bytes BIGINT NOT NULL DEFAULT 0,
  discount_period_id INT NOT NULL DEFAULT 0,
  KEY slink_id (slink_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The entries of invoices; invoice_id 0 while an entry waits for its invoice.
CREATE TABLE IF NOT EXISTS invoice_entry (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  invoice_id INT NOT NULL DEFAULT 0,
  name VARCHAR(255) NOT NULL DEFAULT '',
  slink_id INT NOT NULL DEFAULT 0,
  discount_period_id INT NOT NULL DEFAULT 0,
  date INT NOT NULL DEFAULT 0,
  qnt DOUBLE NOT NULL DEFAULT 0,
  base_cost DOUBLE NOT NULL DEFAULT 0,
  sum_cost DOUBLE NOT NULL DEFAULT 0,
  tax_amount DOUBLE NOT NULL DEFAULT 0,
  KEY invoice_id (invoice_id),
  KEY slink_id (slink_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Payments, credits and currencies.
-- method: 4 dealer commission payout, 5 payment that earns the dealer a commission, 7 credit.
CREATE TABLE IF NOT EXISTS payment_transactions (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  account_id INT NOT NULL DEFAULT 0,
  payment_incurrency DOUBLE NOT NULL DEFAULT 0,
  currency_id INT NOT NULL DEFAULT 0,
  currency_rate DOUBLE NOT NULL DEFAULT 0,
  payment_absolute DOUBLE NOT NULL DEFAULT 0,
  actual_date INT NOT NULL DEFAULT 0,
  payment_enter_date INT NOT NULL DEFAULT 0,
  method INT NOT NULL DEFAULT 0,
  who_receive INT NOT NULL DEFAULT 0,
  comments_for_user TEXT,
  comments_for_admins TEXT,
  discount_transaction_id BIGINT NOT NULL DEFAULT 0,
  dealer_transaction_id BIGINT NOT NULL DEFAULT 0,
  payment_ext_number VARCHAR(255) NOT NULL DEFAULT '',
  burn_time INT NOT NULL DEFAULT 0,
  KEY account_id (account_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- status: 0 open, 1 closed, 2 fired.
CREATE TABLE IF NOT EXISTS credits (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  payment_trans_id BIGINT NOT NULL DEFAULT 0,
  expire_date INT NOT NULL DEFAULT 0,
  start_date INT NOT NULL DEFAULT 0,
  account_id INT NOT NULL DEFAULT 0,
  value DOUBLE NOT NULL DEFAULT 0,
  status INT NOT NULL DEFAULT 0,
  is_passed INT NOT NULL DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- percent: the currency's markup; get_currency_coef is 1 + percent.
CREATE TABLE IF NOT EXISTS currency_list (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  currency_brief_name VARCHAR(64) NOT NULL DEFAULT '',
  currency_full_name VARCHAR(255) NOT NULL DEFAULT '',
  percent DOUBLE NOT NULL DEFAULT 0,
  is_deleted INT DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- A rate holds from its date until the next one of the same currency.
CREATE TABLE IF NOT EXISTS currency_rates (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  currency_id INT NOT NULL DEFAULT 0,
  date INT NOT NULL DEFAULT 0,
  currency_rate DOUBLE NOT NULL DEFAULT 0,
  KEY currency_id (currency_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS invoices (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  ext_num VARCHAR(255) NOT NULL DEFAULT '',
  invoice_date INT NOT NULL DEFAULT 0,
  payment_transaction_id BIGINT NOT NULL DEFAULT 0,
  expire_date INT NOT NULL DEFAULT 0,
  is_payed INT NOT NULL DEFAULT 0,
  is_printed INT NOT NULL DEFAULT 0,
  is_mailed INT NOT NULL DEFAULT 0,
  uid INT NOT NULL DEFAULT 0,
  account_id INT NOT NULL DEFAULT 0,
  arrearage DOUBLE NOT NULL DEFAULT 0,
  KEY account_id (account_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The seller on the invoices (row 1) and the banks its details name.
CREATE TABLE IF NOT EXISTS supplier_info (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  name VARCHAR(255) NOT NULL DEFAULT '',
  ur_adress VARCHAR(255) NOT NULL DEFAULT '',
  act_adress VARCHAR(255) NOT NULL DEFAULT '',
  inn VARCHAR(32) NOT NULL DEFAULT '',
  kpp VARCHAR(32) NOT NULL DEFAULT '',
  bank_id INT NOT NULL DEFAULT 0,
  account VARCHAR(64) NOT NULL DEFAULT '',
  fio_headman VARCHAR(255) NOT NULL DEFAULT '',
  fio_bookeeper VARCHAR(255) NOT NULL DEFAULT '',
  fio_headman_sh VARCHAR(255) NOT NULL DEFAULT '',
  fio_bookeeper_sh VARCHAR(255) NOT NULL DEFAULT '',
  name_sh VARCHAR(255) NOT NULL DEFAULT ''
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS banks (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  bic VARCHAR(32) NOT NULL DEFAULT '',
  name VARCHAR(255) NOT NULL DEFAULT '',
  city VARCHAR(255) NOT NULL DEFAULT '',
  kschet VARCHAR(64) NOT NULL DEFAULT ''
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- One row per paid invoice.
CREATE TABLE IF NOT EXISTS account_invoice (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  invc_id INT NOT NULL DEFAULT 0,
  is_printed INT NOT NULL DEFAULT 0,
  KEY invc_id (invc_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The system's ledger: 1 payments, 2 the tax part of charges, 3 their net part (and the
-- dealer commissions it gives out). Always written as balance=balance+'<amount>'.
CREATE TABLE IF NOT EXISTS special_accounts (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  balance DOUBLE NOT NULL DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

INSERT IGNORE INTO special_accounts(id, balance) VALUES (1, 0), (2, 0), (3, 0);

-- One row per change of a special account; transaction_type is its id.
CREATE TABLE IF NOT EXISTS special_transactions (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  date INT NOT NULL DEFAULT 0,
  incoming_rest DOUBLE NOT NULL DEFAULT 0,
  outgoing_rest DOUBLE NOT NULL DEFAULT 0,
  discount_transaction_id BIGINT NOT NULL DEFAULT 0,
  dealer_transaction_id BIGINT NOT NULL DEFAULT 0,
  payment_transaction_id BIGINT NOT NULL DEFAULT 0,
  transaction_type INT NOT NULL DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS dealer_transactions (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  comission DOUBLE NOT NULL DEFAULT 0,
  discount_transaction_id BIGINT NOT NULL DEFAULT 0,
  account_id INT NOT NULL DEFAULT 0,
  dealer_account_id INT NOT NULL DEFAULT 0,
  date INT NOT NULL DEFAULT 0,
  payment_transaction_id BIGINT NOT NULL DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The routers the firewall rules go to.
CREATE TABLE IF NOT EXISTS routers_info (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  router_type INT NOT NULL DEFAULT 0,
  router_ip VARCHAR(255) NOT NULL DEFAULT '',
  login VARCHAR(255) NOT NULL DEFAULT '',
  password VARCHAR(255) NOT NULL DEFAULT '',
  router_comments VARCHAR(255) NOT NULL DEFAULT '',
  is_deleted INT NOT NULL DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The firewall rules the manager sends to the agents: one user's (uid), everybody's
-- (is_for_all), a user group's or a tariff's.
CREATE TABLE IF NOT EXISTS firewall_rules (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  rule_on VARCHAR(1024) NOT NULL DEFAULT '',
  rule_off VARCHAR(1024) NOT NULL DEFAULT '',
  router_id INT NOT NULL DEFAULT 0,
  uid INT NOT NULL DEFAULT 0,
  is_for_all INT NOT NULL DEFAULT 0,
  group_id INT NOT NULL DEFAULT 0,
  tariff_id INT NOT NULL DEFAULT 0,
  is_deleted INT NOT NULL DEFAULT 0,
  KEY uid (uid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The RADIUS server's side: the NAS it answers (secrets stored as the other passwords are,
-- reply attributes in radius_data with owner_type 7), the realms and named address pools
-- it is fed, and what it reports back: accounting sessions by the core's handle and the
-- authorisation log. Texts a NAS chose are kept as their bytes.
CREATE TABLE IF NOT EXISTS radius_nas (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  name VARCHAR(255) NOT NULL DEFAULT '',
  auth_secret VARCHAR(255) NOT NULL DEFAULT '',
  acct_secret VARCHAR(255) NOT NULL DEFAULT '',
  is_deleted INT NOT NULL DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS radius_realms (
  name VARCHAR(255) NOT NULL PRIMARY KEY
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS radius_named_pools (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  name VARCHAR(255) NOT NULL DEFAULT '',
  ip INT UNSIGNED NOT NULL DEFAULT 0,
  mask INT UNSIGNED NOT NULL DEFAULT 0,
  is_deleted INT NOT NULL DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- status: 1 Start, 2 Stop, 3 Interim-Update; a session is open until its Stop.
CREATE TABLE IF NOT EXISTS radius_sessions (
  handle INT NOT NULL DEFAULT 0 PRIMARY KEY,
  account_id INT NOT NULL DEFAULT 0,
  link_id INT NOT NULL DEFAULT 0,
  time INT NOT NULL DEFAULT 0,
  setup_time INT NOT NULL DEFAULT 0,
  framed_ip INT UNSIGNED NOT NULL DEFAULT 0,
  delay INT NOT NULL DEFAULT 0,
  session_id VARBINARY(255) NOT NULL DEFAULT '',
  nas_port INT NOT NULL DEFAULT 0,
  nas_port_type INT NOT NULL DEFAULT 0,
  login VARBINARY(255) NOT NULL DEFAULT '',
  service_type INT NOT NULL DEFAULT 0,
  framed_protocol INT NOT NULL DEFAULT 0,
  nas_address INT NOT NULL DEFAULT 0,
  nas_name VARBINARY(255) NOT NULL DEFAULT '',
  status INT NOT NULL DEFAULT 0,
  in_packets INT UNSIGNED NOT NULL DEFAULT 0,
  in_octets INT UNSIGNED NOT NULL DEFAULT 0,
  out_packets INT UNSIGNED NOT NULL DEFAULT 0,
  out_octets INT UNSIGNED NOT NULL DEFAULT 0,
  session_time INT UNSIGNED NOT NULL DEFAULT 0,
  called VARBINARY(255) NOT NULL DEFAULT '',
  calling VARBINARY(255) NOT NULL DEFAULT '',
  h323_remote_address VARBINARY(255) NOT NULL DEFAULT '',
  h323_conf_id VARBINARY(255) NOT NULL DEFAULT '',
  h323_setup_time VARBINARY(255) NOT NULL DEFAULT '',
  h323_call_origin VARBINARY(255) NOT NULL DEFAULT '',
  h323_call_type VARBINARY(255) NOT NULL DEFAULT '',
  h323_connect_time VARBINARY(255) NOT NULL DEFAULT '',
  h323_disconnect_time VARBINARY(255) NOT NULL DEFAULT '',
  h323_disconnect_cause VARBINARY(255) NOT NULL DEFAULT '',
  h323_gw_id VARBINARY(255) NOT NULL DEFAULT '',
  zone_id INT NOT NULL DEFAULT 0,
  direction_id INT NOT NULL DEFAULT 0,
  attributes BLOB,
  KEY status (status)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS radius_auth_log (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  time INT NOT NULL DEFAULT 0,
  login VARBINARY(255) NOT NULL DEFAULT '',
  nas_name VARBINARY(255) NOT NULL DEFAULT '',
  reply_code INT NOT NULL DEFAULT 0,
  accepted INT NOT NULL DEFAULT 0,
  attributes BLOB,
  KEY time (time)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The files of sql/migrations applied to this database (scripts/run-core.sh). A database
-- made from this file has every one of them already.
CREATE TABLE IF NOT EXISTS schema_migrations (
  name VARCHAR(255) NOT NULL PRIMARY KEY,
  applied_at INT NOT NULL DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

INSERT IGNORE INTO schema_migrations(name, applied_at) VALUES ('001_ledger_ids_bigint.sql', UNIX_TIMESTAMP()),
  ('002_invoice_documents.sql', UNIX_TIMESTAMP()),
  ('003_routers_info.sql', UNIX_TIMESTAMP()),
  ('004_firewall_rules.sql', UNIX_TIMESTAMP()),
  ('005_once_link_charged.sql', UNIX_TIMESTAMP()),
  ('006_radius.sql', UNIX_TIMESTAMP());
