-- The instance lock of instance_lock.sql on a further connection of a
-- running kl3server (or on one that replaces a lost connection): the
-- connection's own two locks, and the gate when no connection holds it any
-- more; held only while the gate's holder is tied to this kl3server and
-- every other connection that holds a lock of its id is too. `holder` names
-- the first other one.
SELECT (GET_LOCK(CONCAT('kl3m-', MD5(CONCAT(DATABASE(), '/', :machine_id:)), '-', CONNECTION_ID()), 0) = 1
 AND GET_LOCK(CONCAT('kl3s-', MD5(CONCAT(DATABASE(), '/', :machine_id:, '/', :holder:, '/', CONNECTION_ID()))), 0) = 1
 AND IF(IS_USED_LOCK(CONCAT('kl3server-', MD5(CONCAT(DATABASE(), '/', :machine_id:)))) IS NULL,
  GET_LOCK(CONCAT('kl3server-', MD5(CONCAT(DATABASE(), '/', :machine_id:))), 0) = 1,
  COALESCE(IS_USED_LOCK(CONCAT('kl3s-', MD5(CONCAT(DATABASE(), '/', :machine_id:, '/', :holder:, '/',
  IS_USED_LOCK(CONCAT('kl3server-', MD5(CONCAT(DATABASE(), '/', :machine_id:)))))))), 0)
  = IS_USED_LOCK(CONCAT('kl3server-', MD5(CONCAT(DATABASE(), '/', :machine_id:)))))
 AND NOT EXISTS (SELECT 1 FROM information_schema.PROCESSLIST p WHERE p.ID <> CONNECTION_ID()
  AND IS_USED_LOCK(CONCAT('kl3m-', MD5(CONCAT(DATABASE(), '/', :machine_id:)), '-', p.ID)) = p.ID
  AND COALESCE(IS_USED_LOCK(CONCAT('kl3s-', MD5(CONCAT(DATABASE(), '/', :machine_id:, '/', :holder:, '/', p.ID)))), 0)
  <> p.ID)) AS held,
 COALESCE((SELECT CONCAT('MariaDB connection ', p.ID, ' connected from ', p.HOST)
  FROM information_schema.PROCESSLIST p WHERE p.ID <> CONNECTION_ID()
  AND (IS_USED_LOCK(CONCAT('kl3server-', MD5(CONCAT(DATABASE(), '/', :machine_id:)))) = p.ID
  OR IS_USED_LOCK(CONCAT('kl3m-', MD5(CONCAT(DATABASE(), '/', :machine_id:)), '-', p.ID)) = p.ID)
  AND COALESCE(IS_USED_LOCK(CONCAT('kl3s-', MD5(CONCAT(DATABASE(), '/', :machine_id:, '/', :holder:, '/', p.ID)))), 0)
  <> p.ID
  ORDER BY p.ID LIMIT 1),
  CONCAT('MariaDB connection ', IFNULL(IS_USED_LOCK(CONCAT('kl3server-', MD5(CONCAT(DATABASE(), '/', :machine_id:)))),
  'unknown'))) AS holder;
