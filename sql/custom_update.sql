UPDATE custom_fields SET value = :value: WHERE server_id = :server_id: AND client_id = :client_id: AND ident = :ident:;
