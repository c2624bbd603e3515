"""Model-specific graph rewrites."""
