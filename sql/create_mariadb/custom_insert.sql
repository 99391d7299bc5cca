-- An ident the client has already gets its value replaced in the same
-- statement, so a refused write is told apart from an existing ident.
INSERT INTO custom_fields (server_id, client_id, ident, value) VALUES (:server_id:, :client_id:, :ident:, :value:)
 ON DUPLICATE KEY UPDATE value = VALUES(value);
