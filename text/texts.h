// The Chinese texts the plug-in composes for the player, as GBK (code page
// 936) byte strings: error notices, yes/no prompts and the prompt title.
#ifndef NATTER_TEXT_TEXTS_H_
#define NATTER_TEXT_TEXTS_H_

#include <stdint.h>

namespace natter {

// The notices of S2C_ERROR codes 1 to 12, indexed by code - 1.
constexpr int kKnownErrorCodes = 12;
extern const char* const kErrorTexts[kKnownErrorCodes];
// Any other code: a printf format with one %d for the code.
extern const char kErrorUnknownFormat[];

// The questions of S2C_PROMPT kinds 1 to 3, indexed by kind - 1: printf
// formats with one %s for the player's name.
constexpr int kPromptKinds = 3;
extern const char* const kPromptFormats[kPromptKinds];
extern const char kPromptTitle[];

}  // namespace natter

#endif  // NATTER_TEXT_TEXTS_H_
