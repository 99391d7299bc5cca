DELETE FROM bans WHERE server_id = :server_id: AND ban_id = :ban_id:;
