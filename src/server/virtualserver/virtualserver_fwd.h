#pragma once
// The virtual server by name, for code that only holds one through a pointer
// or a reference (a shared_ptr handed on, a parameter passed through); code
// that calls its members includes server/virtualserver/virtualserver_kl3.h.

class VirtualServer;
