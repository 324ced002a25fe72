"""git cases."""
