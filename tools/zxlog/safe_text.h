// Text from a log on its way to a terminal or a script. A log holds bytes
// that anyone who can write into the log folder chose (a crafted computer
// name, a body, a key the library never writes): printed raw, an ESC or a C1
// control byte would drive the terminal (clear it, set its title, move the
// cursor). Every view of zxlog and the doctor's look at the logs pass text
// through here.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace zxlog {

// `bytes` with every control character written out: tab, CR and LF as \t,
// \r and \n, any other C0 control and DEL as \xHH, a C1 control as \u00HH
// when the bytes encode it in UTF-8 and as \xHH when it stands alone (a byte
// 0x80-0x9F that is part of no UTF-8 character). Everything else is kept as
// it is: printable ASCII, UTF-8 characters, and the other bytes of a text in
// an 8-bit code page. Backslashes are not doubled; the result holds no
// control byte, and escaping it again changes nothing.
std::string SafeText(std::string_view bytes);

// One line of JSON for `j`: text that is no UTF-8 comes out as U+FFFD, and
// control characters (DEL and C1 too, which JSON itself allows raw) as
// \u00hh, so the line stays valid JSON and holds no control byte.
std::string SafeJson(const nlohmann::ordered_json& j);

}  // namespace zxlog
