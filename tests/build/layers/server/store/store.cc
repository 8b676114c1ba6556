// The store, reaching up into the loop it must not know.
#include "server/store/store.h"
#include "server/net/conn.h"
