"""Plain Python twins of the native kernels, written for clarity, not speed."""
