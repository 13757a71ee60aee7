from ovix_vantrel.engine.anomaly_detection.data_firewall.data_firewall import DataFirewall

__all__ = ["DataFirewall"]
