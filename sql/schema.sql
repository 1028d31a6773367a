-- obx5 billing database: the tables the core reads and writes.
-- Load into an empty database (mariadb DBNAME < sql/schema.sql); every statement is
-- idempotent, so loading it again over an existing database changes nothing.
-- Conventions: InnoDB, utf8mb4; ids, flags and dates (Unix time) are INT NOT NULL DEFAULT 0,
-- a table's own id is AUTO_INCREMENT; soft deletion through is_deleted.
-- Every statement ends with ';' at the end of a line (loaders may split on that).

CREATE TABLE IF NOT EXISTS obx5_settings (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  variable VARCHAR(255) NOT NULL DEFAULT '',
  value TEXT,
  KEY variable (variable)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS discount_periods (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  is_expired INT DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS accounts (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  is_deleted INT DEFAULT 0,
  is_dealer INT DEFAULT 0,
  flags INT NOT NULL DEFAULT 0,
  discount_period_id INT NOT NULL DEFAULT 0,
  dealer_account_id INT NOT NULL DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS users (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  is_deleted INT DEFAULT 0,
  basic_account INT NOT NULL DEFAULT 0,
  discount_period_id INT NOT NULL DEFAULT 0,
  is_blocked INT NOT NULL DEFAULT 0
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
  time_range_id INT NOT NULL DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS blocks_info (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  what_blocked INT NOT NULL DEFAULT 0,
  user_id INT NOT NULL DEFAULT 0,
  account_id INT NOT NULL DEFAULT 0,
  slink_id INT NOT NULL DEFAULT 0,
  start_date INT NOT NULL DEFAULT 0,
  expire_date INT NOT NULL DEFAULT 0,
  is_deleted INT DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS services_data (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  is_deleted INT DEFAULT 0,
  parent_service_id INT NOT NULL DEFAULT 0,
  tariff_id INT NOT NULL DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- A service link and its kind rows share one id: the kind tables take the id of the
-- service_links row, so only service_links numbers them.
CREATE TABLE IF NOT EXISTS service_links (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  is_deleted INT DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS periodic_service_links (
  id INT NOT NULL DEFAULT 0 PRIMARY KEY,
  is_deleted INT DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS once_service_links (
  id INT NOT NULL DEFAULT 0 PRIMARY KEY,
  is_deleted INT DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS iptraffic_service_links (
  id INT NOT NULL DEFAULT 0 PRIMARY KEY,
  is_deleted INT DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS dialup_service_links (
  id INT NOT NULL DEFAULT 0 PRIMARY KEY,
  is_deleted INT DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS hotspot_service_links (
  id INT NOT NULL DEFAULT 0 PRIMARY KEY,
  is_deleted INT DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS tel_service_links (
  id INT NOT NULL DEFAULT 0 PRIMARY KEY,
  is_deleted INT DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS payments_timed (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  is_passed INT DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- One row per address of a group, so the group id repeats.
CREATE TABLE IF NOT EXISTS ip_groups (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  ip_group_id INT NOT NULL DEFAULT 0,
  is_deleted INT DEFAULT 0,
  KEY ip_group_id (ip_group_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
