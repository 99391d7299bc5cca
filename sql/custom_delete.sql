DELETE FROM custom_fields WHERE server_id = :server_id: AND client_id = :client_id: AND ident = :ident:;
