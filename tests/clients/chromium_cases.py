"""chromium cases."""
