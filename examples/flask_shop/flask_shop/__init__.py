"""A Flask shop on Zentov Pay: see README.md beside this package."""
