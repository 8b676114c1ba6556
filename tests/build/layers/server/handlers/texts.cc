// A handler: the wire layer is its to use; the loop's connections and the
// plug-in's own headers are not.
#include "wire/codec.h"
#include "server/net/conn.h"
#include "requests/worker_requests.h"
