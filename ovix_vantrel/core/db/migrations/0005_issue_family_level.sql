-- Issues keep the level their value was judged against as one of its scan's family (issues written before have none)
-- Rebuilt rather than altered, so that a table already holding the column is brought to the same form.
CREATE TABLE issue_rebuilt (
	id VARCHAR NOT NULL,
	scan_id VARCHAR,
	segment_id VARCHAR,
	issue VARCHAR,
	feature VARCHAR,
	metric VARCHAR,
	metric_value FLOAT,
	measure VARCHAR,
	measure_value FLOAT,
	lower_threshold FLOAT,
	upper_threshold FLOAT,
	value VARCHAR,
	record VARCHAR,
	noise_level FLOAT,
	family_level FLOAT,
	PRIMARY KEY (id),
	FOREIGN KEY(scan_id) REFERENCES scan (id),
	FOREIGN KEY(segment_id) REFERENCES segment (id)
);
INSERT INTO issue_rebuilt (id, scan_id, segment_id, issue, feature, metric, metric_value, measure, measure_value,
	lower_threshold, upper_threshold, value, record, noise_level)
SELECT id, scan_id, segment_id, issue, feature, metric, metric_value, measure, measure_value,
	lower_threshold, upper_threshold, value, record, noise_level
FROM issue;
DROP TABLE issue;
ALTER TABLE issue_rebuilt RENAME TO issue;
