-- The routers the firewall rules go to. Safe to run again.

CREATE TABLE IF NOT EXISTS routers_info (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  router_type INT NOT NULL DEFAULT 0,
  router_ip VARCHAR(255) NOT NULL DEFAULT '',
  login VARCHAR(255) NOT NULL DEFAULT '',
  password VARCHAR(255) NOT NULL DEFAULT '',
  router_comments VARCHAR(255) NOT NULL DEFAULT '',
  is_deleted INT NOT NULL DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
