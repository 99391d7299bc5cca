-- The instance lock of instance_lock.sql on a further connection of a
-- running kl3server (or on one that replaces a lost connection): the
-- connection's own two locks, held only while no kl3server is starting (the
-- gate is free) and every other connection that holds a lock of its id is
-- tied to this kl3server. `holder` names the first other one.
SELECT (GET_LOCK(CONCAT('kl3m-', MD5(CONCAT(DATABASE(), '/', :machine_id:)), '-', CONNECTION_ID()), 0) = 1
 AND GET_LOCK(CONCAT('kl3s-', MD5(CONCAT(DATABASE(), '/', :machine_id:, '/', :holder:, '/', CONNECTION_ID()))), 0) = 1
 AND COALESCE(IS_USED_LOCK(CONCAT('kl3server-', MD5(CONCAT(DATABASE(), '/', :machine_id:)))), CONNECTION_ID())
  = CONNECTION_ID()
 AND NOT EXISTS (SELECT 1 FROM information_schema.PROCESSLIST p WHERE p.ID <> CONNECTION_ID()
  AND IS_USED_LOCK(CONCAT('kl3m-', MD5(CONCAT(DATABASE(), '/', :machine_id:)), '-', p.ID)) = p.ID
  AND COALESCE(IS_USED_LOCK(CONCAT('kl3s-', MD5(CONCAT(DATABASE(), '/', :machine_id:, '/', :holder:, '/', p.ID)))), 0)
  <> p.ID)) AS held,
 (SELECT CONCAT('MariaDB connection ', p.ID, ' connected from ', p.HOST) FROM information_schema.PROCESSLIST p
  WHERE p.ID <> CONNECTION_ID()
  AND (p.ID = IS_USED_LOCK(CONCAT('kl3server-', MD5(CONCAT(DATABASE(), '/', :machine_id:))))
  OR (IS_USED_LOCK(CONCAT('kl3m-', MD5(CONCAT(DATABASE(), '/', :machine_id:)), '-', p.ID)) = p.ID
  AND COALESCE(IS_USED_LOCK(CONCAT('kl3s-', MD5(CONCAT(DATABASE(), '/', :machine_id:, '/', :holder:, '/', p.ID)))), 0)
  <> p.ID))
  ORDER BY p.ID LIMIT 1) AS holder;
