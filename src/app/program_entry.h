#pragma once
// The program entry of kl3server.
int runServerProgram(int argc, char** argv);
