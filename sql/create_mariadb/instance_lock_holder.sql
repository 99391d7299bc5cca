-- Who holds the instance lock of instance_lock.sql: the first other
-- connection that holds the gate or a lock of its own id (its host is shown
-- to an account that may see that connection).
SELECT COALESCE((SELECT CONCAT('MariaDB connection ', p.ID, IFNULL(CONCAT(' connected from ', p.HOST), ''))
 FROM information_schema.PROCESSLIST p WHERE p.ID <> CONNECTION_ID()
 AND (p.ID = IS_USED_LOCK(CONCAT('kl3server-', MD5(CONCAT(DATABASE(), '/', :machine_id:))))
 OR IS_USED_LOCK(CONCAT('kl3m-', MD5(CONCAT(DATABASE(), '/', :machine_id:)), '-', p.ID)) = p.ID)
 ORDER BY p.ID LIMIT 1),
 CONCAT('MariaDB connection ', IFNULL(IS_USED_LOCK(CONCAT('kl3server-', MD5(CONCAT(DATABASE(), '/', :machine_id:)))),
 'unknown'))) AS holder;
