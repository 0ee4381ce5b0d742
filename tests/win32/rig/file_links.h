// Links in the file system, as a test plants them where the service should
// not follow: under Wine a Unix symbolic link (made by ln -s, which Wine
// runs as a Unix process), which Wine follows unseen for a file and shows
// as a reparse point for a folder (Wine 8 makes no NTFS links or
// junctions: CreateSymbolicLinkA returns TRUE and makes nothing); elsewhere
// CreateSymbolicLinkA. See docs/wine.md.
#pragma once

#include <string>

namespace rig {

// Makes `link` (a Windows path) a symbolic link to `target` (a Windows
// path, a file or folder that exists); true once the link is there.
bool MakeLink(const std::string& target, const std::string& link);

}  // namespace rig
