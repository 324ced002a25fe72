"""python cases."""
