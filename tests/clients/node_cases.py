"""node cases."""
