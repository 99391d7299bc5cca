INSERT INTO messages (server_id, message_from_client_id, message_from_client_uid, message_to_client_id,
 message_subject, message_msg, message_timestamp, message_flag_read)
 VALUES (:server_id:, :message_from_client_id:, :message_from_client_uid:, :message_to_client_id:,
 :message_subject:, :message_msg:, :message_timestamp:, 0)
-> message_id;
