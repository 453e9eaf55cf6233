// The copy of the signature API's Java archive ("zkasig.jar" of the installation folder) into the Java
// runtime the machine's environment names (/ZKA): into the folder "Lib" of the runtime's "lib"
// folder. Only for privileged users, and only into a runtime the Java bridge setup knows (one of the
// machine's registered Java runtimes): the environment value alone cannot send the file elsewhere.
// The file is copied by the program itself, never by a shell.
#pragma once

#include "platform/base/win_types.h"

// Unless forced, nothing is copied when the target folder exists. TRUE when the archive was copied;
// the user is told the outcome, except when no Java home is named (FALSE, no message).
BOOL CopyJavaArchive(BOOL force);
