// Test helper: the writing end of a prompt pipe as the PC/SC service makes it (the service's own
// class), for the prompt's tests, its feeder program and its benchmark.
#pragma once

#include "cardsvc/prompt/prompt_pipe.h"

namespace testing_support {

using CPromptPipeWriter = CPromptPipe;

}  // namespace testing_support
