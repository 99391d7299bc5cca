DELETE FROM integration_actions WHERE integration_action_id = :integration_action_id:;
