SELECT api_key_id, server_id, api_key_owner_dbid, api_key_scope, api_key_created_at, api_key_expires_at, api_key_hash
 FROM api_keys ORDER BY api_key_id;
