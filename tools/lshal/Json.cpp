/*
 * Writes JSON on one line, replacing invalid UTF-8 instead of throwing.
 */
#include "Json.h"

namespace camres::lshal {

std::string dumpJson(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace camres::lshal
