/*
 * Serialises JSON on one line; the replace handler avoids an exception on invalid UTF-8.
 */
#include <camres/tools/Json.h>

namespace camres::tools {

std::string dumpJson(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace camres::tools
