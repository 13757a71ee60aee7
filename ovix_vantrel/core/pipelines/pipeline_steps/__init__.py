"""Pipeline steps shared by several pipelines, and the helpers they publish their results with."""
