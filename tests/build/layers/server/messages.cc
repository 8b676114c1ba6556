// The server through the wire layer and the one header it may still use.
#include "wire/codec.h"
#include "requests/worker_requests.h"
