// The loop may use the handlers' Session, and no other handler header.
#include "server/handlers/session.h"
#include "server/handlers/handlers.h"
