// What the library does when it is loaded (the API log set up from the configuration, without asking the
// reader selection) and unloaded (every object destroyed with the log switched off, then the
// configuration released). Only the library's own start object calls these, and the tests.
#pragma once

void ZkaSigLibraryLoad();
void ZkaSigLibraryUnload();
