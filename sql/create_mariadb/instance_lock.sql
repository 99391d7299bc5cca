-- One kl3server per database and machine id: a named lock of this session
-- (names are server-wide, so the database name is part of it), held until
-- the connection closes.
SELECT '' AS lock_file, GET_LOCK(CONCAT('kl3server-', MD5(CONCAT(DATABASE(), '/', :machine_id:))), 0) AS held;
