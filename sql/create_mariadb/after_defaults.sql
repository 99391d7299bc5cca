-- A database this server creates on MariaDB carries the format mark that the
-- plug-in looks for when it starts on an existing database.
CREATE TABLE IF NOT EXISTS korvalink3_metadata (ident VARCHAR(64) NOT NULL PRIMARY KEY, value VARCHAR(255) NOT NULL) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
INSERT INTO korvalink3_metadata (ident, value) VALUES ('mysql5.5_ready', '1');
