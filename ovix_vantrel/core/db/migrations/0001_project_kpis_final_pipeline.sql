-- Projects keep their KPI mapping and the id of their final pipeline
ALTER TABLE project ADD COLUMN kpis JSON;
ALTER TABLE project ADD COLUMN final_pipeline_id VARCHAR;
