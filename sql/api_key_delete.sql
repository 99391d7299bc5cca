DELETE FROM api_keys WHERE api_key_id = :api_key_id:;
