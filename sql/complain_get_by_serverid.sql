SELECT complain_hash, complain_timestamp, complain_message, complain_from_client_id, complain_to_client_id
 FROM complains WHERE server_id = :server_id:
 ORDER BY complain_to_client_id, complain_timestamp, complain_from_client_id;
