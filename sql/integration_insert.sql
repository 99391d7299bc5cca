INSERT INTO integrations (server_id, integration_id, integration_type, integration_user_info)
 VALUES (:server_id:, :integration_id:, :integration_type:, :integration_user_info:);
