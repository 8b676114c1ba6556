// The store's interface.
