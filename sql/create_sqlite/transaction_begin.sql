-- Takes the write lock at once: a transaction that read first could not
-- write later when another connection wrote in between.
BEGIN IMMEDIATE;
