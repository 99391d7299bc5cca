SELECT ip FROM bindings WHERE type = :type: ORDER BY binding_id;
