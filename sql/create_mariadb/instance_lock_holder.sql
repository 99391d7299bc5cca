-- Who holds the instance lock of instance_lock.sql (the host is shown only
-- to an account that may see the holder's connection).
SELECT CONCAT('MariaDB connection ',
 IFNULL(IS_USED_LOCK(CONCAT('kl3server-', MD5(CONCAT(DATABASE(), '/', :machine_id:)))), 'unknown'),
 IFNULL(CONCAT(' connected from ', (SELECT HOST FROM information_schema.PROCESSLIST
 WHERE ID = IS_USED_LOCK(CONCAT('kl3server-', MD5(CONCAT(DATABASE(), '/', :machine_id:)))))), '')) AS holder;
