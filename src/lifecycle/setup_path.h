// Finishing the install directory read from the registry. Pure code.
#pragma once

#include <cstddef>
#include <cstdint>

// Size of g_setupPath's buffer, terminator included.
constexpr size_t kSetupPathSize = 2048;

// Tells whether a byte is the lead byte of a double-byte character in the
// system code page (IsDBCSLeadByte on Windows).
using LeadByteTest = bool (*)(unsigned char byte);

// Turns the raw registry data (`stored` bytes in `buffer`, which holds
// `capacity` bytes; the data need not be NUL-terminated) into a terminated
// directory that ends in a separator. Returns the bytes now stored,
// terminator included, or 0 when the value is unusable: empty, or so long
// that the separator and terminator do not fit.
//
// A trailing "\" counts as a separator only when it is a character of its
// own: in a double-byte code page the byte 0x5C can also be the second byte
// of a character, and then a separator is appended after that character.
size_t FinishSetupPath(char* buffer, size_t capacity, size_t stored,
                       LeadByteTest isLeadByte);
