SELECT COUNT(*) AS unread FROM messages WHERE message_to_client_id = :message_to_client_id: AND message_flag_read = 0;
