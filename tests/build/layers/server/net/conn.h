// The loop's connections.
