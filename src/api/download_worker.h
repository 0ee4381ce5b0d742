// The completion worker of a download the service wants awaited: one per
// download, making its function-11 exchange and, once the service answers
// (as late as it likes), posting the outcome to the host's window. The
// request goes out from a system thread-pool work item; no thread of its own
// waits meanwhile: every download's reply is awaited on the library's one
// reply thread, so a host can have thousands of downloads outstanding.
#pragma once

#include <windows.h>

#include <cstdint>

// A DownloadWaitJob is a heap block laid out exactly as the function-11
// request body (wire::RequestOf<kFnWaitDownload>) and sent as it is: the
// window, message and download number, and the text of the function-10
// reply.

// A new job for `number` with the `textLength` bytes at `text`; null when the
// block cannot be had.
uint8_t* NewDownloadWaitJob(HWND window, UINT message, uint32_t number,
                            const char* text, uint32_t textLength);

// Starts the worker of `job`, which then owns it. False when the worker
// cannot be started: the job is still the caller's, and the thread's
// last-error value is that of the failure.
bool StartDownloadWorker(uint8_t* job);


// The integer a window handle is cast through to and from the 32-bit window
// field of the request bodies and the job. A window handle is valid as its
// low 32 bits in 32- and 64-bit processes alike: a 64-bit build truncates it
// for the field and sign-extends the field back, as the platform does.
#if defined(_WIN64)
using WindowInt = int32_t;
#else
using WindowInt = uintptr_t;
#endif
