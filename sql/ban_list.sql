SELECT ban_id, ban_ip, ban_name, ban_uid, ban_hash, ban_myklid, ban_timestamp, ban_length, ban_invoker_client_id,
 ban_invoker_uid, ban_invoker_name, ban_reason, ban_lastnickname
 FROM bans WHERE server_id = :server_id: ORDER BY ban_id;
