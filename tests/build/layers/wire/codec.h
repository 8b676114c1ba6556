// A wire header.
