"""detection package of the kit."""
