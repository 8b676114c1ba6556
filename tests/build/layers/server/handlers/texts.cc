// A handler: the wire layer and the loop's connections are its to use, the
// plug-in's own headers are not.
#include "wire/codec.h"
#include "server/net/conn.h"
#include "requests/worker_requests.h"
