-- Chart summaries are kept once per dataset checksum: drop later duplicates, then make the checksum unique
DELETE FROM chartsubmission WHERE id NOT IN (SELECT MIN(id) FROM chartsubmission GROUP BY hash) AND hash IS NOT NULL;
CREATE UNIQUE INDEX IF NOT EXISTS ix_chartsubmission_hash ON chartsubmission (hash);
