DELETE FROM messages WHERE server_id = :server_id: AND message_id = :message_id:
 AND message_to_client_id = :message_to_client_id:;
