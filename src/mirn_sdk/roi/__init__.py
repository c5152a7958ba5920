"""roi package of the kit."""
