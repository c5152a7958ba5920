"""structures package of the kit."""
