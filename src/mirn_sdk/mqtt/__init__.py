"""mqtt package of the kit."""
