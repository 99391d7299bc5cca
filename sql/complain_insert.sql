INSERT INTO complains (server_id, complain_from_client_id, complain_to_client_id, complain_message,
 complain_timestamp, complain_hash)
 VALUES (:server_id:, :complain_from_client_id:, :complain_to_client_id:, :complain_message:,
 :complain_timestamp:, :complain_hash:);
