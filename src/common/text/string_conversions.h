#pragma once
// The text conversions of namespace strings in one include.

#include "common/number_conversions.h"
#include "common/string_views.h"
#include "common/strings_error.h"
#include "common/utf8.h"
