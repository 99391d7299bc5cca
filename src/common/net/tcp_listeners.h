#pragma once
// Listening TCP sockets for a list of addresses and one port (the ServerQuery
// listeners), and the texts of bound addresses.
//
// Threads: openTcpListeners may be called from several threads; its one-time
// choice of the default addresses is thread-safe. The acceptor list belongs to
// the caller and is only touched on the calling thread.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

using TcpAcceptorList = std::vector<std::unique_ptr<boost::asio::ip::tcp::acceptor>>;

// Opens, binds and listens one acceptor per address text, in order, and appends
// each to `acceptors`. An empty `addresses` means the default list: "0.0.0.0",
// plus "::" when the machine has IPv6 (an IPv6 socket that the kernel refuses
// for its family is then skipped silently). IPv6 acceptors are v6-only, so
// "::" never takes IPv4 connections. Returns 0 when at least one acceptor
// listens and no step failed, else -1 after one ERROR line (empty channel,
// server 0); acceptors opened for earlier addresses stay in the list.
int openTcpListeners(boost::asio::io_context& context, const std::vector<std::string>& addresses, uint32_t port,
                     TcpAcceptorList& acceptors);

// The address texts of the endpoints (ports dropped), without consecutive
// repeats of the same address. IPv6 addresses come in compressed form; a
// scoped (link-local) address carries "%" and its numeric scope id.
std::vector<std::string> endpointsToStrings(const std::vector<boost::asio::ip::tcp::endpoint>& endpoints);
