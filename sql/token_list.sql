SELECT token_key, token_type, token_id1, token_id2, token_created, token_description, token_customset
  FROM tokens WHERE server_id = :server_id: ORDER BY token_created, token_key;
