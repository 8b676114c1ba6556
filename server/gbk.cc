// Nothing of its own: the converter is text/gbk.cc, linked as natter_gbk.
#include "server/gbk.h"
