SELECT client_id, ident, value FROM custom_fields WHERE server_id = :server_id: AND client_id = :client_id:
 ORDER BY ident;
