// Which names may be read from the install directory. Pure code.
#pragma once

// True when `name`, appended to the install directory, names a file below
// that directory. The name comes from the host, which may have taken it from
// downloaded content, so anything that could lead elsewhere is refused: a
// leading "\" or "/" (rooted, UNC, device paths), a ":" anywhere (drive
// letters, alternate streams), and any ".." component between "\" or "/"
// separators. A refused name is fetched from the service as if the file were
// not there.
//
// Every 0x5C byte counts as a separator, even as the second byte of a
// double-byte character: that only refuses more names, never fewer.
bool StaysInInstallDirectory(const char* name);
