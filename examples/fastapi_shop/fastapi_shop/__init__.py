"""A FastAPI shop on Zentov Pay: see README.md beside this package."""
