// Placeholder until the application core has sources of its own.
