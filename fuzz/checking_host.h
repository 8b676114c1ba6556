// A host for the fuzz targets: every callback checks what the plug-in hands it
// and aborts the run with a message when something is wrong. Texts must end
// with a NUL inside the buffer they lie in; user records handed as members of
// the roster must be records of userList; group records must carry terminated
// names and texts; prompts are answered at once so that no context is left
// behind. In the calling-back mode the callbacks also run the queries and
// setUserKind, as a game may do from inside them.
#ifndef NATTER_FUZZ_CHECKING_HOST_H_
#define NATTER_FUZZ_CHECKING_HOST_H_

#include <stdint.h>

namespace natter {
namespace fuzzing {

enum class HostMode {
  kChecking,     // every callback set; each one checks its arguments
  kSilent,       // every callback null
  kCallingBack,  // as kChecking, and each callback calls the plug-in back
};

// Puts a host record with the given mode and player id into the plug-in's
// private copy, and leaves sendBlock without a socket (frames are dropped).
void InstallHost(HostMode mode, int32_t userId);

// Puts everything a run of the plug-in leaves behind back to the state at
// load: roster, held-back texts, member queue, timers, the received stream,
// the profile. Frees what they hold, so memory stays bounded across inputs.
void ResetPluginState();

// Callbacks made since the last InstallHost.
uint64_t CallbackCount();

// Prints what and aborts: the fuzzer records the input as a crash.
[[noreturn]] void Fail(const char* what);

}  // namespace fuzzing
}  // namespace natter

#endif  // NATTER_FUZZ_CHECKING_HOST_H_
