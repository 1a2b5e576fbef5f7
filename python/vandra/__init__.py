"""vandra: network test-automation framework (utility package and the
framework stand-ins it needs)."""
