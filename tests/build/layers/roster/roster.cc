// The plug-in converting text, which it never does.
#include "text/gbk.h"
#include "host/state.h"
