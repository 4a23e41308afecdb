"""vardle's compiled core built for x86-64 micro-architecture level 3."""
