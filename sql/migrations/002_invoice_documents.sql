-- The tables of the invoice document and the period close: the supplier and its banks, the
-- tariff history, and the date an account's tariff was linked. Safe to run again.

ALTER TABLE account_tariff_link ADD COLUMN IF NOT EXISTS link_date INT NOT NULL DEFAULT 0 AFTER is_deleted;

CREATE TABLE IF NOT EXISTS tariffs_history (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  account_id INT NOT NULL DEFAULT 0,
  tariff_id INT NOT NULL DEFAULT 0,
  link_date INT NOT NULL DEFAULT 0,
  unlink_date INT NOT NULL DEFAULT 0,
  tariff_name VARCHAR(255) NOT NULL DEFAULT '',
  KEY account_id (account_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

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
