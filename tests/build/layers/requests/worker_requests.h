// The message types of the plug-in, which the server reaches through wire/protocol.h instead.
