-- One kl3server per database and machine id. A running kl3server holds the
-- gate (kl3server-<key>) on one connection, and every one of its connections
-- holds a named lock of its own connection id (kl3m-<key>-<id>), which
-- another kl3server finds through the process list, and one that ties the
-- connection to its kl3server (kl3s-..., of the holder's name);
-- instance_session.sql takes them on each further connection, the gate too
-- when the connection that held it is gone. A start takes the gate, which
-- succeeds only while no connection of another kl3server holds its lock,
-- and its own two. Names are server-wide: the database name is part of the
-- key.
SELECT '' AS lock_file,
 (GET_LOCK(CONCAT('kl3server-', MD5(CONCAT(DATABASE(), '/', :machine_id:))), 0) = 1
 AND NOT EXISTS (SELECT 1 FROM information_schema.PROCESSLIST p WHERE p.ID <> CONNECTION_ID()
  AND IS_USED_LOCK(CONCAT('kl3m-', MD5(CONCAT(DATABASE(), '/', :machine_id:)), '-', p.ID)) = p.ID)
 AND GET_LOCK(CONCAT('kl3m-', MD5(CONCAT(DATABASE(), '/', :machine_id:)), '-', CONNECTION_ID()), 0) = 1
 AND GET_LOCK(CONCAT('kl3s-', MD5(CONCAT(DATABASE(), '/', :machine_id:, '/', :holder:, '/', CONNECTION_ID()))), 0) = 1)
 AS held;
