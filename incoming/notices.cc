// S2C_PROMPT and S2C_ERROR: yes/no questions and error notices for the player.
#include <stdio.h>

#include <new>

#include "host/state.h"
#include "incoming/buffers.h"
#include "incoming/handlers.h"
#include "text/texts.h"
#include "requests/worker_requests.h"

namespace natter {

namespace {

// Composed texts are kept to 255 bytes.
constexpr size_t kComposedTextSize = 256;

// Records how far a composition (snprintf's result) wrote into textBuffer:
// the text as far as it fits, and its NUL.
void NoteComposed(int length) {
  const int32_t limit = static_cast<int32_t>(kComposedTextSize);
  NoteTextBufferWritten(length < 0 || length >= limit ? limit : length + 1);
}

}  // namespace

void HandlePrompt(const MsgHeader& header, const TBlock& body) {
  msUserDataSplit split(&body);
  if (split.IsEmpty()) return;
  ReadTextField(split, promptNameBuffer, kPromptNameBufferSize);

  int32_t kind = header.arg3;
  if (kind < 1 || kind > kPromptKinds) return;
  NoteComposed(snprintf(textBuffer, kComposedTextSize, kPromptFormats[kind - 1], promptNameBuffer));

  // The context is the prompt's header as received; answerPrompt builds the
  // answer from it and frees it. Without askPlayer nobody would answer, so no
  // context is made.
  NatterAskPlayerFn ask = HostCallback(&ChatClientInterface::askPlayer);
  if (ask == nullptr) return;
  // Without memory for the context the prompt is dropped: the server's
  // question goes unanswered, as if the player had not decided yet.
  MsgHeader* context = new (std::nothrow) MsgHeader(header);
  if (context == nullptr) return;
  ask(answerPrompt, context, kPromptTitle, textBuffer);
}

void HandleError(const MsgHeader& header) {
  int32_t code = header.arg3;
  if (code >= 1 && code <= kKnownErrorCodes) {
    NoteComposed(snprintf(textBuffer, kComposedTextSize, "%s", kErrorTexts[code - 1]));
  } else {
    NoteComposed(snprintf(textBuffer, kComposedTextSize, kErrorUnknownFormat, code));
  }
  if (auto onNotice = HostCallback(&ChatClientInterface::onNotice)) onNotice(textBuffer, 1);
}

}  // namespace natter
