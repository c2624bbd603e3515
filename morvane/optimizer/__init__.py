"""Graph optimizers."""
