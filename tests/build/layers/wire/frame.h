// A wire header that reaches into the plug-in.
#include "host/state.h"
#include "wire/codec.h"
