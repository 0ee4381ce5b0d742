// What the library does when it is attached to and detached from a process.
#pragma once

#include <windows.h>

// Process attach: install directory, then the logger, configured from the
// host block when its log root is usable. Never fails.
void LibraryAttach();

// Process detach: closes the trace and destroys the logger. `processEnding`
// is true when the whole process is exiting (other threads are gone then).
void LibraryDetach(bool processEnding);
