// The one Qt application object of a process, made on first need: a program that never shows a
// window (the command-line runs of a tool) never starts Qt at all.
#pragma once

namespace platform::ui {

// Makes the application object when there is none yet; later calls do nothing.
void EnsureUiApplication();

}  // namespace platform::ui
