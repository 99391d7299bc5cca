-- The bans of a server replaced by a snapshot, once the deploy has succeeded.
DELETE FROM bans WHERE server_id = :server_id:;
