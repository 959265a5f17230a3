#pragma once

#include <camres/tools/Format.h>

#include "Json.h"

namespace camres::lshal {

// The value spellings are shared with camres-capture (tools/common).
using ::camres::tools::addressText;
using ::camres::tools::archText;
using ::camres::tools::debugInfoJson;
using ::camres::tools::debugInfoText;

}  // namespace camres::lshal
