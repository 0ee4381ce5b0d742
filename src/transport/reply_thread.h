// The library's reply thread: the one thread that issues every read a
// pending call leaves waiting on the service, and collects its completion.
//
// A pending overlapped read is cancelled when the thread that issued it ends,
// and the system thread pool ends its idle threads after a few seconds; a
// read that may wait as long as the service likes must therefore come from a
// thread that outlives it. This one runs while any item is in its care and
// ends itself after the last one, holding a reference to the library until
// then (so a host may unload the library with calls still pending). Items
// wait as overlapped reads on one I/O completion port, not as threads: any
// number may be in its care at once.
#pragma once

#include <windows.h>

struct ReplyThreadItem;

// One step of an item, on the reply thread. `first` on the step that
// ReplyThreadTake queued; otherwise the read the item last issued has
// completed with `error` (0 on success) after moving `moved` bytes. Returns
// true while the item has a read pending again, false once it is finished
// (the item is then no longer touched: it may already be released).
using ReplyThreadStep = bool (*)(ReplyThreadItem* item, bool first, DWORD error, DWORD moved);

// The caller's record, kept until its last step returned false. `overlapped`
// is the one every read of the item uses.
struct ReplyThreadItem {
  OVERLAPPED overlapped;
  HANDLE handle;
  ReplyThreadStep step;
};

// Binds `item->handle` to the reply thread's port (starting the thread when
// none runs) and queues the item's first step there. False when the thread
// or the binding could not be had: nothing is queued then, the last-error
// value says why.
bool ReplyThreadTake(ReplyThreadItem* item);
