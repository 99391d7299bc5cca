#pragma once
// Whether this machine can open IPv6 sockets at all. The default listening
// addresses ("0.0.0.0" alone or "0.0.0.0" and "::") depend on the answer.
//
// Threads: no state; callable from any thread. Callers keep the answer for the
// life of the process (the probe opens and closes a socket each time).

// True when an IPv6 UDP socket can be created (socket(AF_INET6, SOCK_DGRAM)).
bool isIpv6Supported();
