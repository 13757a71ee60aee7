-- Feature profiles keep the dataset checksum without a foreign key, since data.hash is not unique
CREATE TABLE datafeatureprofile_rebuilt (
	id INTEGER NOT NULL,
	hash VARCHAR,
	created TIMESTAMP,
	feature VARCHAR,
	condition VARCHAR,
	type INTEGER,
	distinct_values INTEGER,
	maximum_value FLOAT,
	minimum_value FLOAT,
	num_missing_values INTEGER,
	percentage_missing_values FLOAT,
	PRIMARY KEY (id)
);
INSERT INTO datafeatureprofile_rebuilt (id, hash, created, feature, condition, type, distinct_values,
	maximum_value, minimum_value, num_missing_values, percentage_missing_values)
SELECT id, hash, created, feature, condition, type, distinct_values,
	maximum_value, minimum_value, num_missing_values, percentage_missing_values
FROM datafeatureprofile;
DROP TABLE datafeatureprofile;
ALTER TABLE datafeatureprofile_rebuilt RENAME TO datafeatureprofile;
