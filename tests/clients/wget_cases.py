"""wget cases."""
