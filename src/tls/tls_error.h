#pragma once
// libssl's and libcrypto's error codes as error codes of the program:
// category "openssl", message the library's own text of the code.
//
// The library keeps its error queue per thread: take the error on the thread
// whose call failed, right after the call.

#include <boost/system/error_code.hpp>

namespace kl3tls {

const boost::system::error_category& openSslCategory();

// The code as the library packs it (library and reason).
boost::system::error_code makeOpenSslError(unsigned long code);

// The oldest error queued on this thread (the first cause), or `fallback`
// when none is queued; the queue is emptied.
boost::system::error_code takeOpenSslError(const boost::system::error_code& fallback);

}  // namespace kl3tls
