-- Access tokens are not kept at rest: cached events lose the column that held them.
-- The table is rebuilt rather than altered, which works whether or not the column is there.
CREATE TABLE telemetry_event_rebuilt (
    user_id BLOB NOT NULL,
    session_id BLOB NOT NULL,
    timestamp TIMESTAMP NOT NULL,
    event_type VARCHAR,
    label VARCHAR,
    PRIMARY KEY (user_id, session_id, timestamp)
);
INSERT INTO telemetry_event_rebuilt (user_id, session_id, timestamp, event_type, label)
    SELECT user_id, session_id, timestamp, event_type, label FROM telemetry_event;
DROP TABLE telemetry_event;
ALTER TABLE telemetry_event_rebuilt RENAME TO telemetry_event
