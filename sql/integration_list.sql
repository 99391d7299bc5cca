SELECT integration_id, integration_type, integration_user_info
 FROM integrations WHERE server_id = :server_id: ORDER BY integration_id;
