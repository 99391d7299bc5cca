SELECT message_id, message_from_client_uid, message_subject, message_timestamp, message_flag_read
 FROM messages WHERE server_id = :server_id: AND message_to_client_id = :message_to_client_id:
 ORDER BY message_id;
