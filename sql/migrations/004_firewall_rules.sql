-- The firewall rules the manager sends to the agents. Safe to run again.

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
