"""Model utilities and tensor interop."""
