/*
 * Picks the pipe server's own token reader by returning null.
 */
#include "service/token_reader.h"

namespace zxservice {

zxpipe::TokenReader ServiceTokenReader() { return nullptr; }

}  // namespace zxservice
