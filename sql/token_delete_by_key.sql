DELETE FROM tokens WHERE server_id = :server_id: AND token_key = :token_key:;
