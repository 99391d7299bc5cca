-- One kl3server per database and machine id. Every connection of a running
-- kl3server holds an advisory lock shared (instance_session.sql takes it on
-- each further connection); a start takes it exclusively for a moment, which
-- succeeds only while no connection of another kl3server holds it, then
-- keeps it shared like the others. The session carries the holder's name
-- (application_name, 63 bytes at most), by which the connections of one
-- kl3server know each other and which instance_lock_holder.sql shows.
WITH named AS MATERIALIZED (SELECT set_config('application_name', LEFT(:holder:, 63), false) AS holder),
 gate AS MATERIALIZED (SELECT pg_try_advisory_lock(:lock_class:, :lock_key:) AS taken FROM named),
 member AS MATERIALIZED (SELECT taken,
  CASE WHEN taken THEN pg_try_advisory_lock_shared(:lock_class:, :lock_key:) ELSE false END AS shared FROM gate),
 opened AS MATERIALIZED (SELECT taken AND shared AS held,
  CASE WHEN taken THEN pg_advisory_unlock(:lock_class:, :lock_key:) END AS released FROM member)
 SELECT '' AS lock_file, CASE WHEN held THEN 1 ELSE 0 END AS held FROM opened;
