// The converter.
