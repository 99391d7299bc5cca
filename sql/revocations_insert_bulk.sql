INSERT INTO revocations (revocation_type, revocation_key, revocation_expiration) VALUES
(:revocation_type:, :revocation_key*:, :revocation_expiration:)
[[[, (:revocation_type:, :revocation_key*:, :revocation_expiration:)]]];
