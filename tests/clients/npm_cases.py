"""npm cases."""
