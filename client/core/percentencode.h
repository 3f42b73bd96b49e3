// Percent-encoding of the values in the query strings and forms that the
// cloud, object-storage and update requests send.
#pragma once

#include <string>
#include <string_view>

namespace tessel {

// Every byte but ASCII letters, digits and "-._~" as "%" and two upper-case
// hex digits (UTF-8 text byte by byte; a space as "%20"), so that a value
// cannot add or change the parameters it stands among. The same whatever
// the process's locale.
std::string PercentEncode(std::string_view bytes);

}  // namespace tessel
