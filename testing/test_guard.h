// A test process's guard: whatever the test starts (a root's system host and the services it runs,
// web servers, pcscd, helper programs, and what those start) is stopped when the test process ends,
// however it ends: killed by the test runner at its time-out, by a stopped stress run, or by a crash.
//
// The first guarded fixture of a test process starts kvtestguard, a process of its own that does
// not belong to the test's process tree or group (so a runner that kills the test's tree or group
// leaves it), and marks the test process's environment with a token that every process started
// from then on inherits. When the test process is gone (the guard's end of a pipe closes), the guard
// kills every process that carries the token or names one of the test's roots as its KAVIRA_ROOT,
// removes those roots and the test's local users ("kvt<pid>x<n>"), and ends.
//
// Only processes running tests are guarded: a program that links the test helpers without running
// tests (a demo helper) keeps what it starts, and a process started by a guarded test is covered by
// that test's guard.
#pragma once

#include <filesystem>

namespace testing_support {

// The environment variable that carries the token.
inline constexpr const char* kTestGuardVariable = "KAVIRA_TEST_GUARD";

// Starts the guard once per test process (later calls do nothing). Fixtures call it before they
// start a process; a guard that cannot start leaves the test as it was.
void GuardThisTest();

// A temporary root of the test's: removed by the guard when the test dies before it removes it.
void GuardRoot(const std::filesystem::path& root);
void UnguardRoot(const std::filesystem::path& root);

}  // namespace testing_support
