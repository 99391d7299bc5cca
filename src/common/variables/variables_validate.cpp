/*
 * Checks a changed variable as display text and stores the outcome, or an empty text when the
 * check reports ERROR_invalid_parameter.
 */
#include "common/text/display_text.h"
#include "common/variables/variables.h"

void Variables::validateUtf8Variable(uint64_t index, bool strip) {
  if (!isVariableChanged(index)) return;
  std::string text = getVariableAsString(index);
  if (checkDisplayText(text, {.stripNewlines = strip, .stripTabs = strip}) == ERROR_invalid_parameter) text.clear();
  setTextVariable(index, text);
}
