// Dispatch of server messages by type. Worker thread only.
#ifndef NATTER_INCOMING_DISPATCH_H_
#define NATTER_INCOMING_DISPATCH_H_

#include <stdint.h>

#include "wire/block.h"
#include "wire/frame.h"

namespace natter {

// Runs the handler of header.type to completion (roster changes, host
// callbacks, follow-up requests). now is the tick of the worker's current pass.
void Dispatch(const MsgHeader& header, const TBlock& body, uint32_t now);

}  // namespace natter

#endif  // NATTER_INCOMING_DISPATCH_H_
