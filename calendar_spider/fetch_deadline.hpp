// The time limit of one fetch, from the connect to the last byte of the
// body: a deadline taken as the fetch starts, and the body of the reply read
// under it. requests bounds the connect and each socket read, not the whole.
#ifndef CORVANTA_FETCH_DEADLINE_HPP
#define CORVANTA_FETCH_DEADLINE_HPP

#include "spider.hpp"

namespace corvanta {

// The end of a fetch, in seconds of the steady clock.
struct Deadline {
    double at;
};

// Now plus the setting CORVANTA_HTTP_TIMEOUT.
Deadline deadline_from_now();

// requests.exceptions.<name>
Ref requests_error(Handle module, Handle name);

// The body of resp, a reply sent with stream=True, as resp.content has it,
// read by the deadline: requests.exceptions.ReadTimeout past it. The reply
// is closed on every path; a failing close is the caller's error after a
// good read, and gives way to the error that ended a failed one.
Ref take_body(Handle module, Handle resp, Deadline deadline);

}  // namespace corvanta

#endif
