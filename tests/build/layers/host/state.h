// The plug-in state a wire header must not see.
