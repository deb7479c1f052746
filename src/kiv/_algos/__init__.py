"""Internal implementation packages of kiv (not public API)."""
