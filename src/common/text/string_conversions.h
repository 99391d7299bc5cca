#pragma once
// The text conversions of namespace strings in one include.

#include "common/text/number_conversions.h"
#include "common/text/string_views.h"
#include "common/text/strings_error.h"
#include "common/text/utf8.h"
