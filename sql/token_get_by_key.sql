SELECT token_type, token_id1, token_id2, token_customset FROM tokens
 WHERE server_id = :server_id: AND token_key = :token_key:;
