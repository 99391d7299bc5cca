#pragma once
// Hands the server library the ServerQuery side of this program.

// Call before the server library starts.
void installQueryService();
