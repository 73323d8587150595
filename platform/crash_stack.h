// The alternate signal stack on which the crash handler runs, so that a
// thread that overflowed its own stack still gets its crash reported.
//
// installCrashStack() gives the calling thread its own alternate stack,
// released when the thread ends. The crash handler's installation calls it
// for the main thread; every long-lived thread the launcher starts should
// call it first thing. Calling it again on the same thread does nothing.
#ifndef LAUNCHER_PLATFORM_CRASH_STACK_H
#define LAUNCHER_PLATFORM_CRASH_STACK_H

// False when the stack cannot be mapped or installed.
bool installCrashStack();

#endif  // LAUNCHER_PLATFORM_CRASH_STACK_H
