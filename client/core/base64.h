// Standard Base64 (RFC 4648 alphabet, "=" padding), used by the recorders'
// request digests and the cloud's signatures.
#pragma once

#include <string>
#include <string_view>

namespace tessel {

// The Base64 text of bytes.
std::string Base64Encode(std::string_view bytes);

}  // namespace tessel
