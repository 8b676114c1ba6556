// The worker thread: one per loaded library at a time. It logs in, then runs
// the main loop until the plug-in stops or the connection fails, in which case
// it starts a replacement and ends.
#ifndef NATTER_WORKER_WORKER_H_
#define NATTER_WORKER_WORKER_H_

#include <stdint.h>

#include "natter.h"

namespace natter {

// The thread procedure handed to the thread creator; parameter ignored.
// Returns 1 when stopped before its main loop, 0 otherwise.
uint32_t NATTER_CALL NatterSelectProc(void* parameter) noexcept;

// Starts a worker through the host's createThread, or the system's when that
// is null, and keeps workerHandle truthful: it is not 0 while any worker
// thread lives, and it becomes 0 only when the last one has ended.
void StartWorker();

// Waits until every worker thread has ended (no time limit: a worker notices
// a cleared `running` within about a second in every wait, and no send waits
// for room once it is cleared). REQUIRES: running already 0.
void WaitForWorkers();

}  // namespace natter

#endif  // NATTER_WORKER_WORKER_H_
