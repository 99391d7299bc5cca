-- The client row and everything stored only for it: one script, so all of
-- it goes in one transaction or none of it does.
DELETE FROM client_properties WHERE server_id = :server_id: AND id = :client_id: AND string_id IS NULL;
DELETE FROM custom_fields WHERE server_id = :server_id: AND client_id = :client_id:;
DELETE FROM group_server_to_client WHERE server_id = :server_id: AND id1 = :client_id:;
DELETE FROM group_channel_to_client WHERE server_id = :server_id: AND id1 = :client_id:;
DELETE FROM perm_client WHERE server_id = :server_id: AND id1 = :client_id:;
DELETE FROM perm_channel_clients WHERE server_id = :server_id: AND id2 = :client_id:;
DELETE FROM complains WHERE server_id = :server_id: AND (complain_from_client_id = :client_id: OR complain_to_client_id = :client_id:);
DELETE FROM temporary_passwords WHERE server_id = :server_id: AND temporary_password_creator_id = :client_id:;
DELETE FROM api_keys WHERE api_key_owner_dbid = :client_id:;
DELETE FROM clients WHERE server_id = :server_id: AND client_id = :client_id:;
