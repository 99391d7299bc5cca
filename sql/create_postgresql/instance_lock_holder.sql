-- Who holds the instance lock of instance_lock.sql: the first other session
-- that holds it.
SELECT 'PostgreSQL session ' || a.pid || ' (' || COALESCE(NULLIF(a.application_name, ''), 'no application name')
 || ', connected from ' || COALESCE(host(a.client_addr), 'a local socket') || ')' AS holder
 FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid
 WHERE l.locktype = 'advisory' AND l.granted AND l.pid <> pg_backend_pid()
 AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database())
 AND l.classid = :lock_class: AND l.objid = :lock_key: AND l.objsubid = 2
 ORDER BY a.pid LIMIT 1;
