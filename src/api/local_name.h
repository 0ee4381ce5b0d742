// Which names may be read from the install directory. Pure code.
#pragma once

// True when `name`, appended to the install directory, names a file below
// that directory. The name comes from the host, which may have taken it from
// downloaded content, so anything that could lead elsewhere is refused: a
// leading "\" or "/" (rooted, UNC, device paths), a ":" anywhere (drive
// letters, alternate streams), any ".." component between "\" or "/"
// separators, and any component that names a device: CON, NUL, AUX, PRN,
// COM1-COM9 or LPT1-LPT9 in any case, with any extension and trailing spaces
// or dots ("nul", "CON.txt", "data\com1 .log"). Those open the device
// wherever they appear, and reading one can block the call. A refused name
// is fetched from the service as if the file were not there.
//
// Every 0x5C byte counts as a separator, even as the second byte of a
// double-byte character: that only refuses more names, never fewer.
bool StaysInInstallDirectory(const char* name);

// True when the path component [begin, end) names a device. Windows looks
// only at the part before the first dot, trailing spaces removed: "con",
// "CON.txt", "Com1 .log" and "nul..." all open the device, in any folder.
bool IsDeviceName(const char* begin, const char* end);
