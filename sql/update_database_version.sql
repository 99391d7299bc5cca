-- Every stored set of instance properties (defaults and every machine).
UPDATE instance_properties SET value = :value: WHERE ident = 'serverinstance_database_version';
