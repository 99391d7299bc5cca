INSERT INTO integration_actions (server_id, integration_id, integration_response_type, integration_response_value,
 integration_action_type, integration_action_value)
 VALUES (:server_id:, :integration_id:, :integration_response_type:, :integration_response_value:,
 :integration_action_type:, :integration_action_value:)
-> integration_action_id;
