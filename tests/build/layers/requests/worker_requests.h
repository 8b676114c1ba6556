// The message types, as the server still includes them.
