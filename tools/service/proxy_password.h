// The proxy's password as a config file keeps it: never in clear, but
// protected for this machine by `zx_service.exe protect-password` (the
// system's data protection, DPAPI, in machine scope, with an entropy of the
// service's own so that no other program's protected data passes for it)
// and written as the key `proxy-password = "dpapi:BASE64"`; the service
// unprotects it at its start. The pure part (the value's form, the line
// printed, the line read) is tested natively; the system's calls and the
// verb are in proxy_password_win32.cpp.
#pragma once

#include <string>

namespace zxservice {

// What a protected password's value starts with; Base64 of the protected
// data follows.
constexpr char kProtectedPasswordPrefix[] = "dpapi:";

// The config file's line protect-password prints for the protected data
// `blob`: proxy-password = "dpapi:BASE64".
std::string ProtectedPasswordLine(const std::string& blob);

// The protected data of a proxy-password value; false, with the reason in
// *why (which never holds the value: it may be a password in clear), when
// it is not "dpapi:" and Base64.
bool ProtectedPasswordData(const std::string& value, std::string* blob, std::string* why);

// What protect-password takes of its standard input: the first line, its
// line end (LF or CR LF) dropped.
std::string FirstLine(const std::string& text);

// The system's side (proxy_password_win32.cpp). Protects `password` for
// this machine (CryptProtectData, machine scope, no UI, the service's
// entropy); false with the reason.
bool ProtectPassword(const std::string& password, std::string* blob, std::string* why);
// Undoes it (CryptUnprotectData with the same entropy); false, with the
// reason, for data made on another machine, damaged, or protected by
// another program.
bool UnprotectPassword(const std::string& blob, std::string* password, std::string* why);
// zx_service.exe protect-password: one line of standard input (typed
// without echo on a console, after a prompt on standard error), and the
// config file's line on standard output. Its exit code: 0 printed, 1 the
// system would not protect it, 2 nothing or an empty line read.
int RunProtectPassword();

}  // namespace zxservice
