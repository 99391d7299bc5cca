-- An ident the client has already gets its value replaced here. The plain
-- insert would fail on the key first, and PostgreSQL would log that expected
-- failure on every replacement.
INSERT INTO custom_fields (server_id, client_id, ident, value) VALUES (:server_id:, :client_id:, :ident:, :value:)
 ON CONFLICT (server_id, client_id, ident) DO UPDATE SET value = EXCLUDED.value;
