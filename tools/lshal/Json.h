#pragma once

#include <camres/tools/Json.h>

namespace camres::lshal {

// The lister's JSON is the tools' shared one (tools/common).
using ::camres::tools::dumpJson;
using ::camres::tools::Json;

}  // namespace camres::lshal
