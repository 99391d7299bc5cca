SELECT integration_id, integration_action_id, integration_response_type, integration_response_value,
 integration_action_type, integration_action_value
 FROM integration_actions WHERE server_id = :server_id: ORDER BY integration_id, integration_action_id;
