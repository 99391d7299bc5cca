-- The session reads a backslash in a LIKE pattern as its escape: doubled,
-- it stands for itself.
SELECT COUNT(*) AS count FROM clients
 WHERE client_login_name IS NOT NULL AND client_login_name <> '' AND client_login_name LIKE REPLACE(:pattern:, '\', '\\');
