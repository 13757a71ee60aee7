from ovix_vantrel.core.db.handlers import register_db_handlers

register_db_handlers()
