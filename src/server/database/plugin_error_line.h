#pragma once
#include <string>

// The text of the last line the database plug-in logged at ERROR or worse
// (empty when none): the reason behind a refused init or connect, for the
// line that ends the start. Any thread.
std::string lastPluginErrorLine();

// What the database said about the last statement it refused (empty when
// none was): the cause behind a failed step of the start. Any thread.
std::string lastStatementErrorText();
