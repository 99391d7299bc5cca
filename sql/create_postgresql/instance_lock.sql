-- One kl3server per database and machine id: an advisory lock of this
-- session, held until the connection closes. The session then carries the
-- holder's name (application_name), which instance_lock_holder.sql shows.
WITH attempt AS MATERIALIZED (SELECT pg_try_advisory_lock(:lock_class:, :lock_key:) AS held)
 SELECT '' AS lock_file, CASE WHEN held THEN 1 ELSE 0 END AS held,
 CASE WHEN held THEN set_config('application_name', :holder:, false) END AS holder FROM attempt;
