-- The instance lock of instance_lock.sql on a further connection of a
-- running kl3server (or on one that replaces a broken connection): the
-- advisory lock shared, held only while every other session that holds it
-- belongs to this kl3server (the same application_name). A kl3server that
-- is starting holds it exclusively for a moment: then it is not held here
-- either. `holder` names the first other one.
WITH named AS MATERIALIZED (SELECT set_config('application_name', LEFT(:holder:, 63), false) AS holder),
 member AS MATERIALIZED (SELECT pg_try_advisory_lock_shared(:lock_class:, :lock_key:) AS shared FROM named),
 other AS MATERIALIZED (SELECT a.pid, a.application_name, a.client_addr
  FROM member, pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid
  WHERE l.locktype = 'advisory' AND l.granted AND l.pid <> pg_backend_pid()
  AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database())
  AND l.classid = :lock_class: AND l.objid = :lock_key: AND l.objsubid = 2
  AND a.application_name IS DISTINCT FROM (SELECT holder FROM named)
  ORDER BY a.pid LIMIT 1)
 SELECT CASE WHEN (SELECT shared FROM member) AND NOT EXISTS (SELECT 1 FROM other) THEN 1 ELSE 0 END AS held,
 (SELECT 'PostgreSQL session ' || pid || ' (' || COALESCE(NULLIF(application_name, ''), 'no application name')
  || ', connected from ' || COALESCE(host(client_addr), 'a local socket') || ')' FROM other) AS holder;
