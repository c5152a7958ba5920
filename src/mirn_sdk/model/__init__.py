"""model package of the kit."""
