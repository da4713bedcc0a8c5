"""A simulated i.MX RT boot ROM in serial download mode (see __main__.py)."""
