-- One kl3server per database file: the instance lock is a file lock on the
-- database file itself, so every name of the file (a hard link, a symbolic
-- link) finds it (an in-memory database has no file and needs none); SQLite
-- itself holds nothing for it.
SELECT file AS lock_file, 1 AS held FROM pragma_database_list WHERE name = 'main';
