#pragma once
// The program entry of kl3server.
struct KL3ServerCallbacks;

int runServerProgram(int argc, char** argv);
// The same with a host's callback block (kl3server passes an empty one).
int runServerProgram(int argc, char** argv, const KL3ServerCallbacks& callbacks);
