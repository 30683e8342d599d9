"""The simulated vendor controller: one process serves one controller."""
