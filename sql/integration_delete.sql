-- The integration's actions go with it, so an id added again starts without
-- them; the affected-row count read is the integration's own (last statement).
DELETE FROM integration_actions WHERE server_id = :server_id: AND integration_id = :integration_id:;
DELETE FROM integrations WHERE server_id = :server_id: AND integration_id = :integration_id:;
