/*
 * natter.h on its own, for the tests that compile the header under every C
 * and C++ standard a game may be built with (header_standards.cmake). With
 * NATTER_EXPECT_REFUSAL defined it adds a layout check that is false, which
 * the compiler must refuse: the checks are in force in every language mode.
 */
#include "natter.h"

#ifdef NATTER_EXPECT_REFUSAL
NATTER_STATIC_ASSERT(sizeof(ChatClientInterface) == 1, "a false layout check");
#endif

typedef ChatClientInterface NatterHeaderCheckRecord;
