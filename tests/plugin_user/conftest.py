# project/ is a user's own test suite: it runs only inside test_installed_plugin.py's pytester runs.
collect_ignore = ["project"]
