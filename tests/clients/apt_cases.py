"""apt cases."""
