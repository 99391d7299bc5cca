-- The client row and everything stored only for it.
DELETE FROM client_properties WHERE server_id = :server_id: AND id = :client_id: AND string_id IS NULL;
DELETE FROM custom_fields WHERE server_id = :server_id: AND client_id = :client_id:;
DELETE FROM group_server_to_client WHERE server_id = :server_id: AND id1 = :client_id:;
DELETE FROM group_channel_to_client WHERE server_id = :server_id: AND id1 = :client_id:;
DELETE FROM perm_client WHERE server_id = :server_id: AND id1 = :client_id:;
DELETE FROM perm_channel_clients WHERE server_id = :server_id: AND id2 = :client_id:;
DELETE FROM clients WHERE server_id = :server_id: AND client_id = :client_id:;
