DELETE FROM temporary_passwords WHERE server_id = :server_id: AND temporary_password_hash = :temporary_password_hash:;
